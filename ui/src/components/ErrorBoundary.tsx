// Rendering failures: the root boundary replaces the whole window with a recovery page; the page
// boundary keeps the sidebar and replaces only the failed page.
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";

import i18n from "../i18n";

interface State {
  error: Error | null;
  // Raised on every reset so the children mount again from scratch.
  generation: number;
}

interface BoundaryProps {
  children: ReactNode;
  log: (error: unknown, componentStack: string) => void;
  fallback: (error: Error, reset: () => void) => ReactNode;
}

class Boundary extends Component<BoundaryProps, State> {
  state: State = { error: null, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    this.props.log(error, info.componentStack ?? "");
  }

  private reset = () => {
    this.setState((s) => ({ error: null, generation: s.generation + 1 }));
  };

  render() {
    const { error, generation } = this.state;
    if (error) return this.props.fallback(error, this.reset);
    return <Fragment key={generation}>{this.props.children}</Fragment>;
  }
}

export function RootErrorBoundary({ children }: { children: ReactNode }) {
  return (
    <Boundary
      log={(error, stack) => console.error("[korvanel] root error boundary caught:", error, stack)}
      fallback={(error, reload) => (
        <div className="flex h-full min-h-screen items-center justify-center bg-vrell-950 p-8 text-zinc-200">
          <div className="w-full max-w-2xl space-y-4">
            <h1 className="text-2xl font-semibold text-red-400">{i18n.t("ui.root_error_title")}</h1>
            <p className="text-sm text-zinc-300">{i18n.t("ui.root_error_body")}</p>
            <pre className="max-h-72 overflow-auto rounded-lg border border-zinc-800 bg-vrell-900/60 p-3 font-mono text-xs whitespace-pre-wrap text-zinc-400">
              {error.message}
              {"\n"}
              {error.stack}
            </pre>
            <button
              type="button"
              onClick={reload}
              className="rounded-md bg-cyan-600 px-4 py-2 text-sm font-medium text-white hover:bg-cyan-700"
            >
              {i18n.t("ui.root_error_reload")}
            </button>
          </div>
        </div>
      )}
    >
      {children}
    </Boundary>
  );
}

// `name` is the page's name for the console line.
export function PageErrorBoundary({ children, name }: { children: ReactNode; name: string }) {
  return (
    <Boundary
      log={(error, stack) => console.error(`[korvanel] page ${name} failed:`, error, stack)}
      fallback={(error, retry) => (
        <div role="alert" className="rounded-xl border border-red-500/30 bg-red-500/10 p-5 text-sm">
          <h2 className="font-semibold text-red-300">{i18n.t("ui.page_error_title")}</h2>
          <p className="mt-1 break-words text-red-200/80">{error.message}</p>
          <button
            type="button"
            onClick={retry}
            className="mt-3 rounded-md border border-red-400/40 px-3 py-1.5 text-red-200 hover:bg-red-500/10"
          >
            {i18n.t("ui.page_error_retry")}
          </button>
        </div>
      )}
    >
      {children}
    </Boundary>
  );
}
