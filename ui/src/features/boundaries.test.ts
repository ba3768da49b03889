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

describe("late answers", () => {
  it("are dropped through lib/useAlive everywhere, not through flags or counters of each file's own", () => {
    const own = Object.entries(allSources)
      .filter(([file]) => file !== "../lib/useAlive.ts")
      .flatMap(([file, text]) =>
        Array.from(text.matchAll(/let\s+cancelled\b|\b(?:alive|live|mounted|generation)\s*=\s*useRef\(/g), (m) => `${file}: ${m[0]}`),
      );
    expect(own).toEqual([]);
  });
});
