import { describe, expect, it } from "vitest";

// The frame's own modules (not its tests) and the features they import statically: those come with
// the first script, every other page is fetched when it is first opened.
const frameSources = import.meta.glob<string>(["./*.{ts,tsx}", "!./*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

// Static imports only: `import … from "…"` and `export … from "…"`, never `import("…")`.
function staticFeatureImports(text: string): string[] {
  return [...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["']\.\.\/features\/([^/"']+)/gm)].map((m) => m[1] ?? "");
}

describe("the first script", () => {
  it("holds the frame and the dashboard; the first-run wizard and every other page are fetched", () => {
    const features = new Set(Object.values(frameSources).flatMap(staticFeatureImports));
    expect([...features].sort()).toEqual(["dashboard"]);
  });
});
