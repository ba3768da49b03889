import { describe, expect, it } from "vitest";

// A feature is one folder that leans only on the shared layers: moving or rewriting one page
// never breaks another, and the shell composes the pages without the pages knowing the shell.
const featureSources = import.meta.glob<string>("./*/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
const allSources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const SHARED = ["components", "lib", "api", "i18n"];

function specifiers(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)["']([^"']+)["']/gm)) found.push(m[1] ?? "");
  return found;
}

// The folder under src/ a relative import from `file` (a path under features/) lands in, as
// "features/<name>" or the top folder's name.
function landsIn(file: string, specifier: string): string {
  const parts = ["features", ...file.replace(/^\.\//, "").split("/").slice(0, -1)];
  for (const step of specifier.split("/")) {
    if (step === "..") parts.pop();
    else if (step !== ".") parts.push(step);
  }
  return parts[0] === "features" ? parts.slice(0, 2).join("/") : (parts[0] ?? "");
}

describe("feature folders", () => {
  it("import only their own folder, the shared layers and packages", () => {
    const crossings: string[] = [];
    for (const [file, text] of Object.entries(featureSources)) {
      const own = `features/${file.split("/")[1]}`;
      const isTest = /\.test\.tsx?$/.test(file);
      for (const specifier of specifiers(text)) {
        if (!specifier.startsWith(".")) continue;
        const target = landsIn(file, specifier);
        if (target === own || SHARED.includes(target) || (isTest && target === "test")) continue;
        crossings.push(`${file} -> ${specifier}`);
      }
    }
    expect(crossings).toEqual([]);
  });

  it("reads the cross-folder cases right", () => {
    expect(landsIn("./schedule/SchedulePage.tsx", "../settings/Panel")).toBe("features/settings");
    expect(landsIn("./scan/ScanPage.tsx", "../../app/pageProps")).toBe("app");
    expect(landsIn("./scan/ScanPage.tsx", "./format")).toBe("features/scan");
    expect(landsIn("./scan/ScanPage.tsx", "../../lib/useAlive")).toBe("lib");
    expect(specifiers('import { a } from "./x";\nexport { b } from "../y";\nconst c = import("../../z");\nimport "./w.css";')).toEqual([
      "./x",
      "../y",
      "../../z",
      "./w.css",
    ]);
  });
});

describe("shared layers", () => {
  it("never reach up into a feature or the shell", () => {
    const upward = Object.entries(allSources)
      .filter(([file]) => /^\.\.\/(components|lib|api|i18n)\//.test(file))
      .flatMap(([file, text]) => specifiers(text).filter((s) => /(^|\/)(features|app)(\/|$)/.test(s)).map((s) => `${file} -> ${s}`));
    expect(upward).toEqual([]);
  });
});

describe("page header", () => {
  it("is one component, so one element carries the page title's id", () => {
    const defining = Object.entries(allSources)
      .filter(([, text]) => /\bfunction\s+PageHeader\b|\bPageHeader\s*=\s*\(/.test(text))
      .map(([file]) => file);
    expect(defining).toEqual(["../components/PageHeader.tsx"]);
    const importers = Object.entries(allSources).flatMap(([file, text]) =>
      Array.from(text.matchAll(/import\s*\{[^}]*\bPageHeader\b[^}]*\}\s*from\s*["']([^"']+)["']/g), (m) => `${file} ${m[1] ?? ""}`),
    );
    expect(importers.length).toBeGreaterThan(0);
    for (const line of importers) expect(line).toMatch(/components\/PageHeader$/);
  });
});

// The shared pieces are made in components/ alone, whatever a copy is called: a dialog of its own
// (the dialog role, aria-modal, its own focus trap) would sit outside the one stack of open
// dialogs; a page title of its own would not carry the id its page is labelled by; and a class
// list that holds every look-giving class of the framed section or the button draws that piece
// again, so the two drift apart.
const OWN_DIALOG = /\brole\s*=\s*\{?\s*["'`]dialog["'`]|\baria-modal\b|\buseFocusTrap\s*(?:<[^>]*>)?\s*\(/g;
const OWN_TITLE = /<h1\b|\bid\s*=\s*\{?\s*["'`]page-title["'`]/g;
const SHARED_NAMES = /\b(?:function|const|let|class)\s+(Panel|InfoRow|Modal|PageHeader|ConfirmDialog|BUTTON|PANEL)\b/g;
const LOOKS: [string, string[]][] = [
  ["the framed section", ["rounded-xl", "border", "border-zinc-800", "bg-vrell-900/40", "p-5"]],
  ["the button", ["rounded-md", "border", "border-zinc-700", "px-3", "py-1.5", "text-sm", "text-zinc-200"]],
];
const STRING = /"([^"\n]*)"|'([^'\n]*)'|`([^`]*)`/g;

function remadePieces(file: string, text: string): string[] {
  const found = [OWN_DIALOG, OWN_TITLE, SHARED_NAMES].flatMap((pattern) => Array.from(text.matchAll(pattern), (m) => `${file}: ${m[0]}`));
  for (const m of text.matchAll(STRING)) {
    const classes = new Set((m[1] ?? m[2] ?? m[3] ?? "").split(/\s+/));
    for (const [piece, look] of LOOKS) if (look.every((c) => classes.has(c))) found.push(`${file}: ${piece}`);
  }
  return found;
}

describe("shared pieces", () => {
  it("are made in components/ only: dialogs, page titles, framed sections and buttons", () => {
    const remade = Object.entries(allSources)
      .filter(([file]) => !file.startsWith("../components/"))
      .flatMap(([file, text]) => remadePieces(file, text));
    expect(remade).toEqual([]);
  });

  it.each([
    ["a dialog role in braces", '<div role={"dialog"} aria-labelledby={id}>', 1],
    ["aria-modal alone", "<div aria-modal aria-label={label}>", 1],
    ["a focus trap of its own", "const panel = useFocusTrap<HTMLDivElement>(true, onClose);", 1],
    ["a page title of its own", '<h1 className="text-2xl">{t("x")}</h1>', 1],
    ["the framed section in another order", 'const BOX = "p-5 bg-vrell-900/40 border rounded-xl border-zinc-800 space-y-2";', 1],
    ["the button inside a template", "className={`ml-auto rounded-md border border-zinc-700 px-3 py-1.5 text-sm text-zinc-200 ${x}`}", 1],
    ["a panel of another name", "function Panel({ title }: { title: string }) {", 1],
    ["the shared Modal used", '<Modal onClose={close} labelledBy={id} className="p-5">', 0],
    ["a smaller button of another look", 'className="rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300"', 0],
    ["a card of another padding", 'className="rounded-xl border border-zinc-800 bg-vrell-900/40 p-4"', 0],
    ["a status role", '<div role="status">', 0],
  ])("the check finds %s", (_, text, found) => {
    expect(remadePieces("x.tsx", text)).toHaveLength(found);
  });
});

// The shapes of a hand-made "is this answer still wanted" check, whatever the names: a local flag
// that starts true and is turned false later (an effect's cleanup), a ref turned false in a
// cleanup, and a counter of asks compared when the answer comes back.
const LOCAL_FLAG = /let\s+(\w+)\s*=\s*true;[\s\S]*?\b\1\s*=\s*false/g;
const REF_FLAG = /\b(\w+)\s*=\s*useRef\((?:true|false)\)[\s\S]*?\(\)\s*=>\s*[({]?[^})]*?\b\1\.current\s*=\s*false/g;
const ASK_COUNTER = /\b(\w+)\s*=\s*useRef\(0\)[\s\S]*?(?:\+\+\1\.current|\1\.current\s*\+=)/g;
const NAMED_FLAG = /let\s+cancelled\b|\b(?:alive|live|mounted|generation)\s*=\s*useRef\(/g;

function ownDropFlags(file: string, text: string): string[] {
  return [NAMED_FLAG, LOCAL_FLAG, REF_FLAG, ASK_COUNTER].flatMap((pattern) =>
    Array.from(text.matchAll(pattern), (m) => `${file}: ${m[0].replace(/\s+/g, " ").slice(0, 60)}`),
  );
}

// The React layers (the features' own files are listed from here as "./<feature>/…"); the
// channel module's own subscriptions (api/) are no component's.
const REACT_LAYERS = /^(\.\/|\.\.\/(app|components|lib)\/)/;

describe("late answers", () => {
  it("are dropped through lib/useAlive everywhere, not through flags or counters of each file's own", () => {
    const own = Object.entries(allSources)
      .filter(([file]) => REACT_LAYERS.test(file) && file !== "../lib/useAlive.ts")
      .flatMap(([file, text]) => ownDropFlags(file, text));
    expect(own).toEqual([]);
  });

  it.each([
    ["a local flag under any name", "useEffect(() => {\n  let current = true;\n  load().then((v) => current && set(v));\n  return () => {\n    current = false;\n  };\n}, []);", 1],
    ["a ref flag under any name", "const on = useRef(true);\nuseEffect(() => () => (on.current = false), []);", 1],
    ["a counter of asks", "const asks = useRef(0);\nconst mine = ++asks.current;", 1],
    ["useAlive's own idiom", "const alive = useAlive();\nuseEffect(() => {\n  const wanted = alive.next();\n  load().then((v) => wanted() && set(v));\n}, [alive]);", 0],
    ["a flag turned off beside other cleanup", "let live = true;\npoll().then((s) => live && set(s));\nreturn () => {\n  window.clearInterval(timer);\n  live = false;\n};", 1],
    ["a busy guard, which drops no answer", "const running = useRef(false);\nif (running.current) return;\nrunning.current = true;\ntry { await go(); } finally { running.current = false; }", 0],
  ])("the check finds %s", (_, text, found) => {
    expect(ownDropFlags("x.tsx", text)).toHaveLength(found);
  });
});
