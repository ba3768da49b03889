// A page whose code is fetched the first time it is opened, so the first script holds only the
// frame, the wizard and the dashboard. Once fetched, the page renders at once on every later visit.
import { lazy, Suspense, type ComponentType } from "react";

export interface LazyPage {
  Page: ComponentType;
  preload: () => Promise<void>;
}

export function lazyPage(load: () => Promise<ComponentType>): LazyPage {
  let loaded: ComponentType | null = null;
  const fetchPage = () =>
    load().then((component) => {
      loaded = component;
      return component;
    });
  const Deferred = lazy(() => fetchPage().then((component) => ({ default: component })));
  function Page() {
    const Loaded = loaded;
    if (Loaded) return <Loaded />;
    return (
      <Suspense fallback={<div className="min-h-40" aria-busy="true" />}>
        <Deferred />
      </Suspense>
    );
  }
  return { Page, preload: () => fetchPage().then(() => undefined) };
}
