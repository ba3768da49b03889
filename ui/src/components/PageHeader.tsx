import type { ReactNode } from "react";

// A page's heading and its one-line description, with the page's own actions at the right.
// The heading carries the id the page's section is labelled by; `status` (saving, saved) is read
// out as it changes.
export function PageHeader({
  title,
  subtitle,
  status,
  children,
}: {
  title: string;
  subtitle: string;
  status?: string;
  children?: ReactNode;
}) {
  return (
    <header className="flex items-start gap-4">
      <div className="min-w-0 flex-1">
        <h1 id="page-title" className="text-2xl font-semibold text-zinc-100">
          {title}
        </h1>
        <p className="mt-1 text-sm text-zinc-400">{subtitle}</p>
      </div>
      {status !== undefined && (
        <span role="status" className="text-xs text-zinc-500">
          {status}
        </span>
      )}
      {children}
    </header>
  );
}
