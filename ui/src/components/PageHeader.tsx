import type { ReactNode } from "react";

// A page's heading and its one-line description, with the page's own actions at the right.
// The heading carries the id the page's section is labelled by.
export function PageHeader({ title, subtitle, children }: { title: string; subtitle: string; children?: ReactNode }) {
  return (
    <header className="flex items-start gap-4">
      <div className="min-w-0 flex-1">
        <h1 id="page-title" className="text-2xl font-semibold text-zinc-100">
          {title}
        </h1>
        <p className="mt-1 text-sm text-zinc-400">{subtitle}</p>
      </div>
      {children}
    </header>
  );
}
