// The web protection page: the hosts-file block's state and switch, a URL test, and a searchable
// sample of the blocked domains (useWebProtection loads them once per visit). Every count is the
// one the back end measured: the names the block holds, and the listed addresses a hosts file
// cannot hold.
import type { TFunction } from "i18next";
import { useState } from "react";
import { useTranslation } from "react-i18next";

import { checkUrl, errorText, type LocalApiState } from "../../api";
import { Markup } from "../../components/Markup";
import { PageHeader } from "../../components/PageHeader";
import { Panel } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { ShieldIcon } from "../../components/icons";
import { apiHeldAddress } from "../../lib/localApi";
import { localCount, shortDateTime } from "../../lib/time";
import { domainPage, PAGE_SIZE, type DomainPage } from "./domainPages";
import { useWebProtection } from "./useWebProtection";

const GHOST =
  "rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800 disabled:cursor-not-allowed disabled:opacity-40";

function StatusPill({ on, adminNeeded }: { on: boolean; adminNeeded: boolean }) {
  const { t } = useTranslation();
  const base = "inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium";
  if (on)
    return (
      <span className={`${base} border-emerald-500/40 bg-emerald-500/10 text-emerald-300`}>
        <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full bg-emerald-400" />
        {t("common.active")}
      </span>
    );
  if (adminNeeded)
    return (
      <span className={`${base} border-amber-500/40 bg-amber-500/10 text-amber-300`}>
        {t("web_protection.requires_admin")}
      </span>
    );
  return <span className={`${base} border-zinc-600 bg-zinc-800/40 text-zinc-400`}>{t("common.inactive")}</span>;
}

function Stat({ label, value, hint, small = false }: { label: string; value: string; hint?: string; small?: boolean }) {
  return (
    <div className="min-w-0 rounded-xl border border-zinc-800 bg-vrell-900/40 p-4">
      <p className="truncate text-xs text-zinc-500">{label}</p>
      {/* A date is longer than a count: it gets a smaller line of its own, never a wrapped one. */}
      <p className={`mt-1 font-semibold whitespace-nowrap text-zinc-100 ${small ? "text-base leading-7" : "text-xl"}`}>{value}</p>
      {hint && <p className="mt-0.5 text-xs text-zinc-500">{hint}</p>}
    </div>
  );
}

// The back end's answers when the step that needs root rights did not happen: the
// authentication prompt was dismissed or refused, or pkexec is missing.
const ADMIN_REFUSALS = ["root rights", "authentication", "not authorised", "pkexec"];

function SwitchError({ message }: { message: string }) {
  const { t } = useTranslation();
  const lower = message.toLowerCase();
  return (
    <div role="alert" className="mt-4 rounded-lg border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm text-red-300">
      <p className="break-words">{message}</p>
      {ADMIN_REFUSALS.some((word) => lower.includes(word)) && (
        <ol className="mt-2 list-decimal space-y-0.5 pl-5 text-xs text-red-200">
          <li>{t("web_protection.admin_step_prompt")}</li>
          <li>{t("web_protection.admin_step_password")}</li>
          <li>{t("web_protection.admin_step_agent")}</li>
        </ol>
      )}
    </div>
  );
}

// The extension talks to the local API: when it does not listen, or another program may hold one of
// the addresses "localhost" names, the page says so with the address at fault.
function LocalApiNotice({ state }: { state: LocalApiState | undefined }) {
  const { t } = useTranslation();
  if (!state || (state.listening && !state.problem)) return null;
  // Before the server has started there is nothing to tell yet.
  if (!state.listening && !state.problem && !state.url) return null;
  const problem = state.problem ?? "";
  // Another program on the address: the extension would talk to it, not to Korvanel.
  const held = apiHeldAddress(problem);
  return (
    <p role="alert" className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3.5 py-2.5 text-sm break-words text-amber-200">
      {state.previous_copy_closing === true
        ? t("protection_state.api_closing_notice")
        : held !== null
        ? t("protection_state.api_held_notice", { address: held, problem })
        : state.listening
          ? t("web_protection.local_api_partial", { problem })
          : t("web_protection.local_api_down", { url: state.url || "127.0.0.1:21420", problem })}
    </p>
  );
}

// What the page of names shows: its place in the names that match, and whether those were drawn
// from the whole list or from the first part of it that was loaded.
function shownText(t: TFunction, list: DomainPage, loaded: number, total: number, searching: boolean): string {
  if (list.matching === 0) return t("domain_list.none");
  const values = {
    from: localCount(list.page * PAGE_SIZE + 1),
    to: localCount(list.page * PAGE_SIZE + list.names.length),
    matching: localCount(list.matching),
    sample: localCount(loaded),
    total: localCount(total),
  };
  const part = loaded < total ? "sample" : "all";
  return t(searching ? `domain_list.search_${part}` : `domain_list.${part}`, values);
}

export function WebProtectionPage() {
  const { t } = useTranslation();
  const { status, sample, error, loadError, busy, toggle } = useWebProtection();
  // A state that could not be read is shown as its error, never as zeros and "inactive".
  const unknown = status === null && loadError !== null;
  const [search, setSearch] = useState("");
  const [pageIndex, setPageIndex] = useState(0);
  const [testInput, setTestInput] = useState("");
  const [testResult, setTestResult] = useState<{ url: string; blocked: boolean } | null>(null);
  const [testError, setTestError] = useState<string | null>(null);

  const on = status?.enabled === true;
  const adminNeeded = status?.requires_admin === true;
  const blocked = status?.blocked_domains ?? 0;
  // The names the sample is drawn from; an older back end tells only the block's own count.
  const names = status?.list_names ?? Math.max(blocked, sample.length);
  const addresses = status?.list_addresses ?? null;

  const test = async () => {
    setTestResult(null);
    setTestError(null);
    const url = testInput.trim();
    if (!url) return;
    try {
      setTestResult({ url, blocked: await checkUrl(url) });
    } catch (e) {
      setTestError(errorText(e));
    }
  };

  const list = domainPage(sample, search, pageIndex);

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader
        title={t("web_protection.title")}
        subtitle={t("web_protection.subtitle", { count: unknown ? "—" : localCount(blocked) })}
        icon={<ShieldIcon size={28} className="mt-0.5 shrink-0 text-cyan-400" />}
        note={
          addresses !== null &&
          t("web_protection.list_split", {
            total: localCount(names + addresses),
            names: localCount(names),
            addresses: localCount(addresses),
          })
        }
      >
        {!unknown && <StatusPill on={on} adminNeeded={adminNeeded} />}
      </PageHeader>

      <ErrorBox message={unknown ? t("web_protection.state_unknown", { error: loadError }) : null} />

      <LocalApiNotice state={status?.local_api} />

      <div className="grid gap-3 sm:grid-cols-3">
        {/* Off, the back end counts the names enabling would write: nothing is blocked yet. */}
        <Stat
          label={t("web_protection.blocked_domains")}
          value={unknown ? "—" : localCount(on ? blocked : 0)}
          hint={on || unknown ? undefined : t("web_protection.blocked_when_on", { n: localCount(blocked) })}
        />
        <Stat
          label={t("web_protection.last_updated")}
          value={status && status.last_updated > 0 ? shortDateTime(status.last_updated) : "—"}
          small
        />
        <Stat
          label={t("web_protection.unblockable")}
          value={addresses === null ? "—" : localCount(addresses)}
          hint={t("web_protection.unblockable_hint")}
        />
      </div>

      <Panel
        title={unknown ? t("web_protection.is_unknown") : on ? t("web_protection.is_on") : t("web_protection.is_off")}
        desc={t("web_protection.toggle_desc")}
        action={
          <button
            type="button"
            disabled={busy || unknown}
            onClick={() => void toggle()}
            className={`rounded-lg px-4 py-2 text-sm disabled:cursor-not-allowed disabled:opacity-60 ${
              on
                ? "border border-zinc-600 font-medium text-zinc-200 hover:bg-zinc-800"
                : "bg-cyan-500 font-semibold text-cyan-950 hover:bg-cyan-400"
            }`}
          >
            {on ? (busy ? t("common.disabling") : t("common.disable")) : busy ? t("common.enabling") : t("common.enable")}
          </button>
        }
      >
        {error && <SwitchError message={error} />}
      </Panel>

      <Panel title={t("web_protection.test_url_title")} desc={t("web_protection.test_url_desc")}>
        <form
          className="mt-3 flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void test();
          }}
        >
          <input
            type="text"
            aria-label={t("web_protection.test_url_title")}
            value={testInput}
            onChange={(e) => setTestInput(e.target.value)}
            placeholder="https://example.com/path"
            className="min-w-0 flex-1 rounded-lg border border-zinc-700 bg-zinc-950/60 px-3 py-2 text-sm text-zinc-100 placeholder:text-zinc-600"
          />
          <button
            type="submit"
            className="rounded-lg border border-zinc-600 px-4 py-2 text-sm font-medium text-zinc-200 hover:bg-zinc-800"
          >
            {t("common.check")}
          </button>
        </form>
        {testError && (
          <p role="alert" className="mt-2 text-sm break-words text-red-400">
            {testError}
          </p>
        )}
        {testResult && (
          <p
            role="status"
            className={`mt-3 rounded-lg border px-3 py-2 text-sm break-all ${
              testResult.blocked
                ? "border-red-500/30 bg-red-500/10 text-red-300"
                : "border-emerald-500/30 bg-emerald-500/10 text-emerald-300"
            }`}
          >
            {testResult.blocked
              ? t("web_protection.test_blocked", { url: testResult.url })
              : t("web_protection.test_clean", { url: testResult.url })}
          </p>
        )}
      </Panel>

      <Panel
        title={t("web_protection.blocked_domains")}
        desc={shownText(t, list, sample.length, names, search.trim() !== "")}
        action={
          <input
            type="search"
            aria-label={t("common.search")}
            placeholder={t("common.search")}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setPageIndex(0);
            }}
            className="w-48 rounded-lg border border-zinc-700 bg-zinc-950/60 px-3 py-1.5 text-sm text-zinc-100 placeholder:text-zinc-600"
          />
        }
      >
        {list.names.length === 0 ? (
          <p className="mt-4 text-sm text-zinc-500">{t("web_protection.no_domains_match")}</p>
        ) : (
          <ul aria-label={t("web_protection.blocked_domains")} className="mt-4 space-y-0.5 font-mono text-xs break-all text-zinc-300">
            {list.names.map((name) => (
              <li key={name}>{name}</li>
            ))}
          </ul>
        )}
        {list.pageCount > 1 && (
          <div className="mt-4 flex items-center gap-3 text-xs text-zinc-400">
            <button type="button" className={GHOST} disabled={list.page === 0} onClick={() => setPageIndex(list.page - 1)}>
              {t("common.prev")}
            </button>
            <span>{t("common.page_of", { current: list.page + 1, total: list.pageCount })}</span>
            <button
              type="button"
              className={GHOST}
              disabled={list.page >= list.pageCount - 1}
              onClick={() => setPageIndex(list.page + 1)}
            >
              {t("common.next")}
            </button>
          </div>
        )}
      </Panel>

      <Panel title={t("web_protection.how_it_works")}>
        <p className="mt-2 text-sm text-zinc-300">
          <Markup k="web_protection.how_it_works_body" />
        </p>
        <p className="mt-2 text-xs text-zinc-500">
          <Markup k="web_protection.uninstall_note" />
        </p>
      </Panel>
    </section>
  );
}
