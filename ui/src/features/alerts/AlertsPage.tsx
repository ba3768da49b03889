// The persistent alert log. Filters, search and paging work on the 500 newest alerts loaded
// once; the unread figures come from the back end's own count, which sees every alert. A
// reload after a new alert keeps the list on screen, so the reader keeps their place.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";

import { ackAlert, ackAllAlerts, getAlerts, unreadAlertsCount, useEvent, type Alert } from "../../api";
import { CheckCircleIcon } from "../../components/icons";
import { PageHeader } from "../../components/PageHeader";
import { PageNav } from "../../components/PageNav";
import { BUTTON } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { neighbourPaths } from "../../lib/pathDisplay";
import { useAlive } from "../../lib/useAlive";
import { AlertRow } from "./AlertRow";
import { clampPage, FILTERS, filterAlerts, LOAD_LIMIT, pageCount, PAGE_SIZE, parseMetadata, type AlertFilter } from "./alertView";
import { alertText, describeError } from "../../lib/engineText";

const FILTER_KEY: Record<AlertFilter, string> = {
  all: "alerts.filter_all",
  unread: "alerts.filter_unread",
  critical: "alerts.filter_critical",
  high: "alerts.filter_high",
  "24h": "alerts.filter_24h",
  "7d": "alerts.filter_7d",
};

export function AlertsPage() {
  const { t, i18n } = useTranslation();
  const [alerts, setAlerts] = useState<Alert[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [filter, setFilter] = useState<AlertFilter>("all");
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(new Set());
  const [reload, setReload] = useState(0);
  const [unread, setUnread] = useState<number | null>(null);
  // The clock the ages and time filters are read against, moved on at every answer.
  const [now, setNow] = useState(Date.now);
  const alive = useAlive();

  const refreshUnread = useCallback(() => {
    unreadAlertsCount().then(
      (n) => {
        if (alive() && typeof n === "number") setUnread(n);
      },
      () => undefined,
    );
  }, []);

  useEffect(() => {
    const wanted = alive.next();
    getAlerts(LOAD_LIMIT, 0, filter === "unread").then(
      (answer) => {
        if (!wanted()) return;
        setAlerts(Array.isArray(answer) ? answer : []);
        setNow(Date.now());
        setError(null);
      },
      (e: unknown) => {
        if (!wanted()) return;
        setAlerts((before) => before ?? []);
        setError(describeError(t, e));
      },
    );
    refreshUnread();
  }, [filter, reload, refreshUnread]);

  useEvent("new-alert", () => setReload((n) => n + 1));

  const shown = useMemo(() => {
    const text = (a: Alert) => {
      const built = alertText(t, i18n.language, a);
      return `${built.title} ${built.message}`;
    };
    return filterAlerts(alerts ?? [], filter, search, now, text);
  }, [alerts, filter, search, now, t, i18n.language]);
  const total = shown.length;
  const index = clampPage(page, total);
  useEffect(() => {
    if (index !== page) setPage(index);
  }, [index, page]);
  const rows = useMemo(() => shown.slice(index * PAGE_SIZE, index * PAGE_SIZE + PAGE_SIZE), [shown, index]);
  // Each row's path is kept apart from those of the rows around it only.
  const among = useMemo(() => {
    const paths = rows.map((a) => {
      const path = parseMetadata(a.metadata_json)?.path;
      return typeof path === "string" ? path : null;
    });
    return paths.map((_, i) => neighbourPaths(paths, i).filter((p): p is string => p !== null));
  }, [rows]);
  const narrowed = filter !== "all" || search.trim() !== "";

  // When the count command fails, the loaded list is the best figure there is.
  const unreadCount = unread ?? (alerts ?? []).filter((a) => a.acknowledged_at === null).length;

  const acknowledge = useCallback(
    (id: number) => {
      ackAlert(id).then(
        () => {
          if (!alive()) return;
          const at = Date.now();
          setAlerts((list) => list?.map((a) => (a.id === id && a.acknowledged_at === null ? { ...a, acknowledged_at: at } : a)) ?? null);
          setUnread((n) => (n === null ? n : Math.max(0, n - 1)));
          refreshUnread();
        },
        (e: unknown) => {
          if (alive()) setError(describeError(t, e));
        },
      );
    },
    [refreshUnread],
  );

  const acknowledgeAll = () => {
    ackAllAlerts().then(
      () => {
        if (!alive()) return;
        const at = Date.now();
        setAlerts((list) => list?.map((a) => (a.acknowledged_at === null ? { ...a, acknowledged_at: at } : a)) ?? null);
        setUnread(0);
        refreshUnread();
      },
      (e: unknown) => {
        if (alive()) setError(describeError(t, e));
      },
    );
  };

  const toggle = useCallback((id: number) => {
    setExpanded((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  }, []);

  const chooseFilter = (next: AlertFilter) => {
    setFilter(next);
    setPage(0);
  };

  const pages = pageCount(total);
  return (
    <section aria-labelledby="page-title" className="space-y-4">
      <PageHeader
        title={t("alerts.title")}
        subtitle={t("alerts.subtitle")}
        badge={
          unreadCount > 0 && (
            <span data-unread-badge="" className="rounded-full bg-red-600 px-2 py-0.5 text-xs font-semibold text-white">
              {t("alerts.unread_badge", { count: unreadCount })}
            </span>
          )
        }
      >
        <button type="button" onClick={acknowledgeAll} disabled={unreadCount === 0} className={BUTTON}>
          {t("alerts.mark_all_read")}
        </button>
      </PageHeader>
      <ErrorBox message={error} />
      <div className="flex flex-wrap items-center gap-2">
        {FILTERS.map((f) => (
          <button
            key={f}
            type="button"
            aria-pressed={filter === f}
            onClick={() => chooseFilter(f)}
            className={`rounded-full border px-3 py-1 text-xs ${
              filter === f ? "border-cyan-500/60 bg-cyan-500/15 text-cyan-200" : "border-zinc-800 text-zinc-400 hover:border-zinc-600"
            }`}
          >
            {t(FILTER_KEY[f])}
          </button>
        ))}
        <input
          type="search"
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setPage(0);
          }}
          placeholder={t("alerts.search_placeholder")}
          aria-label={t("alerts.search_placeholder")}
          className="ml-auto w-72 max-w-full min-w-0 rounded-md border border-zinc-800 bg-vrell-900 px-3 py-1.5 text-sm text-zinc-100 placeholder:text-zinc-500 focus:border-cyan-500/60 focus:outline-none"
        />
      </div>

      {alerts === null ? (
        <p role="status" className="py-6 text-sm text-zinc-400">
          {t("alerts.loading")}
        </p>
      ) : rows.length === 0 ? (
        <div className="flex flex-col items-center gap-1 rounded-xl border border-zinc-800 bg-vrell-900/40 px-6 py-10 text-center">
          <CheckCircleIcon size={28} className="text-emerald-400" />
          {/* "In the clear" only when there is nothing at all, not when a filter hides what is there. */}
          {narrowed ? (
            <>
              <p className="text-sm font-medium text-zinc-200">{t("ui.alerts_no_match_title")}</p>
              <p className="text-xs text-zinc-500">{t("ui.alerts_no_match_subtitle")}</p>
            </>
          ) : (
            <>
              <p className="text-sm font-medium text-zinc-200">{t("alerts.empty_title")}</p>
              <p className="text-xs text-zinc-500">{t("alerts.empty_subtitle")}</p>
            </>
          )}
        </div>
      ) : (
        <ul className="space-y-2" aria-label={t("alerts.title")}>
          {rows.map((alert, i) => (
            <AlertRow key={alert.id} alert={alert} among={among[i]} expanded={expanded.has(alert.id)} nowMs={now} onAck={acknowledge} onToggle={toggle} />
          ))}
        </ul>
      )}

      {total > PAGE_SIZE && (
        <PageNav
          label={t("ui.alerts_pages")}
          summary={t("alerts.showing_range", {
            from: index * PAGE_SIZE + 1,
            to: Math.min(PAGE_SIZE * (index + 1), total),
            total,
          })}
          index={index}
          pages={pages}
          onPage={setPage}
        />
      )}
    </section>
  );
}
