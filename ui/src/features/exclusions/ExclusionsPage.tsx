// The three exclusion lists, edited through the exclusion commands. The back end normalises and
// de-duplicates every value, so the page never shows its own idea of a list: after each change
// it shows the lists as stored.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  addExclusion,
  getExclusions,
  openDialog,
  removeExclusion,
  type ExclusionKind,
  type Exclusions,
} from "../../api";
import { PageHeader } from "../../components/PageHeader";
import { ErrorBox } from "../../components/States";
import { useAlive } from "../../lib/useAlive";
import { describeError } from "../../lib/engineText";
import { displayPath } from "../../lib/pathDisplay";

const EMPTY: Exclusions = { paths: [], hashes: [], extensions: [] };

interface AddOutcome {
  kind: "added" | "listed" | "failed";
  message: string;
}

const EMPTY_KEY: Record<ExclusionKind, string> = {
  path: "engine_text.err_empty_path",
  hash: "engine_text.err_empty_hash",
  extension: "engine_text.err_empty_extension",
};

const HASH = /^[0-9a-fA-F]{64}$/;

export function isHashText(value: string): boolean {
  return HASH.test(value.trim());
}

interface SectionSpec {
  kind: ExclusionKind;
  list: keyof Exclusions;
  title: string;
  desc: string;
  empty: string;
  // A translation key, or for the hash a literal value.
  placeholder: { key: string } | { text: string };
}

const SECTIONS: readonly SectionSpec[] = [
  {
    kind: "path",
    list: "paths",
    title: "exclusions.paths_title",
    desc: "exclusions.paths_desc",
    empty: "exclusions.paths_empty",
    placeholder: { key: "exclusions.paths_placeholder" },
  },
  {
    kind: "hash",
    list: "hashes",
    title: "exclusions.hashes_title",
    desc: "exclusions.hashes_desc",
    empty: "exclusions.hashes_empty",
    // The digest of empty input: a value of the right shape that trusts nothing real.
    placeholder: { text: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
  },
  {
    kind: "extension",
    list: "extensions",
    title: "exclusions.extensions_title",
    desc: "exclusions.extensions_desc",
    empty: "exclusions.extensions_empty",
    placeholder: { key: "exclusions.extension_placeholder" },
  },
];

export function ExclusionsPage() {
  const { t } = useTranslation();
  const alive = useAlive();
  const [lists, setLists] = useState<Exclusions>(EMPTY);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      const answer = await getExclusions();
      if (!alive()) return;
      setLists(answer);
      setError(null);
    } catch (e) {
      if (alive()) setError(describeError(t, e));
    }
  }, [alive]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // An add answers what it did: the stored list grew, or already held the value (the back end
  // de-duplicates by its own rules, so only the stored list can tell), or the refusal's text.
  const add = async (spec: SectionSpec, value: string): Promise<AddOutcome> => {
    setBusy(true);
    try {
      await addExclusion(spec.kind, value);
      const answer = await getExclusions();
      if (!alive()) return { kind: "failed", message: "" };
      const grew = answer[spec.list].length > lists[spec.list].length;
      setLists(answer);
      setError(null);
      return { kind: grew ? "added" : "listed", message: "" };
    } catch (e) {
      return { kind: "failed", message: describeError(t, e) };
    } finally {
      if (alive()) setBusy(false);
    }
  };

  // A rejected change leaves the lists as they were shown: nothing changed in the store.
  const change = async (command: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await command();
      if (alive()) await reload();
    } catch (e) {
      if (alive()) setError(describeError(t, e));
    } finally {
      if (alive()) setBusy(false);
    }
  };

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader title={t("exclusions.title")} subtitle={t("exclusions.subtitle")} />
      <ErrorBox message={error} />
      {SECTIONS.map((spec) => (
        <ExclusionSection
          key={spec.kind}
          spec={spec}
          entries={lists[spec.list]}
          busy={busy}
          onAdd={(value) => add(spec, value)}
          onRemove={(value) => void change(() => removeExclusion(spec.kind, value))}
        />
      ))}
    </section>
  );
}

function ExclusionSection({
  spec,
  entries,
  busy,
  onAdd,
  onRemove,
}: {
  spec: SectionSpec;
  entries: string[];
  busy: boolean;
  onAdd: (value: string) => Promise<AddOutcome>;
  onRemove: (value: string) => void;
}) {
  const { t } = useTranslation();
  const alive = useAlive();
  const [input, setInput] = useState("");
  // What the last Add did, or why it did not: said beside the field it came from.
  const [said, setSaid] = useState<{ tone: "status" | "alert"; text: string } | null>(null);
  const blank = input.trim().length === 0;
  const isHash = spec.kind === "hash";
  const badHash = isHash && !blank && !isHashText(input);
  const titleId = `exclusions-${spec.kind}`;

  // The button stays pressable: a value it cannot take is answered with the reason.
  const add = async () => {
    if (busy) return;
    if (blank) return setSaid({ tone: "alert", text: t(EMPTY_KEY[spec.kind]) });
    if (badHash) return setSaid({ tone: "alert", text: t("exclusions.hash_format_warning") });
    const value = input.trim();
    setSaid(null);
    // Sent as typed: the back end owns normalisation, so what it stores is what the list shows.
    const outcome = await onAdd(input);
    if (!alive()) return;
    if (outcome.kind === "failed") {
      setSaid({ tone: "alert", text: outcome.message });
      return;
    }
    setInput("");
    setSaid({ tone: "status", text: t(outcome.kind === "added" ? "feedback.exclusion_added" : "feedback.exclusion_listed", { value: displayPath(value) }) });
  };

  const browse = async () => {
    try {
      const picked = await openDialog({ multiple: false });
      if (picked !== null && alive()) setInput(picked);
    } catch {
      // A dialog that could not open leaves the field as it was.
    }
  };

  return (
    <section aria-labelledby={titleId} className="space-y-2">
      <div>
        <h2 id={titleId} className="text-base font-semibold text-zinc-100">
          {t(spec.title)}
        </h2>
        <p className="text-xs text-zinc-400">{t(spec.desc)}</p>
      </div>
      <div className="space-y-3 rounded-xl border border-zinc-800 bg-vrell-900/40 p-4">
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <input
            type="text"
            aria-label={t(spec.title)}
            value={input}
            onChange={(e) => {
              setInput(e.target.value);
              setSaid(null);
            }}
            placeholder={"key" in spec.placeholder ? t(spec.placeholder.key) : spec.placeholder.text}
            spellCheck={false}
            autoComplete="off"
            className="min-w-0 flex-1 rounded-md border border-zinc-700 bg-vrell-950/60 px-3 py-1.5 font-mono text-sm text-zinc-100 placeholder:text-zinc-600 focus:border-cyan-500 focus:outline-none"
          />
          {spec.kind === "path" && (
            <button
              type="button"
              disabled={busy}
              onClick={() => void browse()}
              className="rounded-md border border-zinc-700 px-3 py-1.5 text-sm text-zinc-300 hover:bg-zinc-800 disabled:cursor-not-allowed disabled:opacity-40"
            >
              {t("exclusions.browse")}
            </button>
          )}
          <button
            type="submit"
            disabled={busy}
            className="rounded-md bg-cyan-600 px-3.5 py-1.5 text-sm font-medium text-white hover:bg-cyan-700 disabled:cursor-not-allowed disabled:opacity-40"
          >
            {t("exclusions.add")}
          </button>
        </form>
        {badHash && said === null && <p className="text-xs text-amber-400">{t("exclusions.hash_format_warning")}</p>}
        {said && (
          <p role={said.tone} className={`text-xs break-words ${said.tone === "alert" ? "text-red-300" : "text-emerald-300"}`}>
            {said.text}
          </p>
        )}
        {entries.length === 0 ? (
          <p className="text-sm text-zinc-500">{t(spec.empty)}</p>
        ) : (
          <ul aria-labelledby={titleId} className="divide-y divide-zinc-800">
            {entries.map((entry) => (
              <li key={entry} className="flex items-center gap-3 py-1.5">
                <span className="min-w-0 flex-1 font-mono text-sm break-all text-zinc-200">{displayPath(entry)}</span>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => onRemove(entry)}
                  aria-label={`${t("exclusions.remove")} ${displayPath(entry)}`}
                  className="shrink-0 rounded-md border border-red-500/50 px-2.5 py-1 text-xs text-red-300 hover:bg-red-500/10 disabled:cursor-not-allowed disabled:opacity-40"
                >
                  {t("exclusions.remove")}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
