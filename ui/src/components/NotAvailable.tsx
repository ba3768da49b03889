import { InfoIcon } from "./icons";

// What a page slot shows until its page is built: an honest note, never sample data.
export function NotAvailable({ title }: { title: string }) {
  return (
    <section aria-labelledby="page-title" className="space-y-4">
      <h1 id="page-title" className="text-2xl font-semibold text-zinc-100">
        {title}
      </h1>
      <div className="flex items-start gap-3 rounded-xl border border-zinc-800 bg-vrell-900/40 p-5 text-sm text-zinc-400">
        <InfoIcon size={18} className="mt-0.5 shrink-0 text-zinc-500" />
        <p>This page is not available yet in this version of Korvanel.</p>
      </div>
    </section>
  );
}
