import type { ReactNode } from "react";

// The framed block every settings section sits in.
export function Panel({ title, desc, action, children }: { title?: string; desc?: string; action?: ReactNode; children?: ReactNode }) {
  return (
    <section className="rounded-xl border border-zinc-800 bg-vrell-900/40 p-5">
      {(title || action) && (
        <div className="flex items-start justify-between gap-4">
          <div className="min-w-0">
            {title && <h2 className="text-sm font-semibold text-zinc-100">{title}</h2>}
            {desc && <p className="mt-0.5 text-xs text-zinc-500">{desc}</p>}
          </div>
          {action}
        </div>
      )}
      {children}
    </section>
  );
}

// A label at the left, its value at the right.
export function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1.5 text-sm">
      <span className="text-zinc-400">{label}</span>
      <span className="min-w-0 truncate text-right text-zinc-100">{children}</span>
    </div>
  );
}

export const BUTTON =
  "shrink-0 rounded-md border border-zinc-700 px-3 py-1.5 text-sm text-zinc-200 hover:border-cyan-500 hover:text-cyan-300 disabled:cursor-not-allowed disabled:opacity-50";
