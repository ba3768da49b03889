// A page whose code is fetched the first time it is opened, so the first script holds only the
// frame, the wizard and the dashboard. Once fetched, the page renders at once on every later visit.
import { lazy, Suspense, useState, type ComponentType } from "react";

export interface LazyPage<P extends object = object> {
  Page: ComponentType<P>;
  preload: () => Promise<void>;
}

export function lazyPage<P extends object = object>(load: () => Promise<ComponentType<P>>): LazyPage<P> {
  let loaded: ComponentType<P> | null = null;
  const fetchPage = () =>
    load().then((component) => {
      loaded = component;
      return component;
    });
  // React's lazy types its props with refs; a page takes plain props.
  const Deferred = lazy(() => fetchPage().then((component) => ({ default: component }))) as unknown as ComponentType<P>;
  function Page(props: P) {
    // Chosen once per mount: a page first shown through the fetch keeps that way in, so the frame
    // drawing it again after the code came (a dialog opening, a figure changing) does not swap
    // the element and start the page afresh, losing what it showed.
    const [Loaded] = useState(() => loaded);
    if (Loaded) return <Loaded {...props} />;
    return (
      <Suspense fallback={<div className="min-h-40" aria-busy="true" />}>
        <Deferred {...props} />
      </Suspense>
    );
  }
  return { Page, preload: () => fetchPage().then(() => undefined) };
}
