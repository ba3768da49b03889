import { useTranslation } from "react-i18next";

// The pager under a long list: which rows show (`summary`), and the previous and next pages.
// `index` counts from 0 among `pages`; `onPage` is given the page to show.
export function PageNav({
  label,
  summary,
  index,
  pages,
  onPage,
}: {
  label: string;
  summary: string;
  index: number;
  pages: number;
  onPage: (index: number) => void;
}) {
  const { t } = useTranslation();
  return (
    <nav className="flex flex-wrap items-center gap-3 text-xs text-zinc-400" aria-label={label}>
      <span>{summary}</span>
      <span className="ml-auto flex items-center gap-2">
        <button type="button" disabled={index === 0} onClick={() => onPage(index - 1)} className="rounded-md border border-zinc-700 px-2.5 py-1 hover:bg-zinc-800 disabled:opacity-40">
          {t("alerts.prev")}
        </button>
        <span>{t("alerts.page_of", { current: index + 1, total: pages })}</span>
        <button type="button" disabled={index >= pages - 1} onClick={() => onPage(index + 1)} className="rounded-md border border-zinc-700 px-2.5 py-1 hover:bg-zinc-800 disabled:opacity-40">
          {t("alerts.next")}
        </button>
      </span>
    </nav>
  );
}
