import type { ReactNode } from "react";

// A page's heading and its one-line description, with the page's own actions at the right.
// The heading carries the id the page's section is labelled by; `status` (saving, saved) is read
// out as it changes. `badge` sits beside the heading (a count), `icon` before it, and `note` is a
// second, smaller line under the description.
export function PageHeader({
  title,
  subtitle,
  status,
  badge,
  icon,
  note,
  children,
}: {
  title: string;
  subtitle: string;
  status?: string;
  badge?: ReactNode;
  icon?: ReactNode;
  note?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <header className="flex items-start gap-4">
      {icon}
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-3">
          <h1 id="page-title" className="text-2xl font-semibold text-zinc-100">
            {title}
          </h1>
          {badge}
        </div>
        <p className="mt-1 text-sm text-zinc-400">{subtitle}</p>
        {note && <p className="mt-1 text-xs text-zinc-500">{note}</p>}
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
