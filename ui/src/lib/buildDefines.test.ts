import { describe, expect, it } from "vitest";

import { APP_VERSION, BUILD_STAMP } from "./buildInfo";
import { buildDefines, cmakeProjectVersion } from "./buildDefines";


describe("what the build writes into the window", () => {
  it("takes the version the native build names", () => {
    expect(APP_VERSION).toMatch(/^\d+\.\d+\.\d+/);
    expect(cmakeProjectVersion("project(korvanel VERSION 2.4.1 LANGUAGES C CXX)")).toBe("2.4.1");
    expect(cmakeProjectVersion("project(other VERSION 1.0)")).toBeNull();
  });

  it.each([
    ["the native build's version and the build's own time", { KORVANEL_VERSION: "9.8.7" }, "9.8.7", "2031-02-03T04:05:06.000Z"],
    ["the project's version when built alone", {}, "1.2.3", "2031-02-03T04:05:06.000Z"],
    ["a reproducible build's time", { SOURCE_DATE_EPOCH: "1700000000" }, "1.2.3", "2023-11-14T22:13:20.000Z"],
    ["no time from a malformed epoch", { SOURCE_DATE_EPOCH: "soon" }, "1.2.3", "2031-02-03T04:05:06.000Z"],
  ])("writes %s", (_, env, version, stamp) => {
    expect(buildDefines(env, "project(korvanel VERSION 1.2.3)", new Date("2031-02-03T04:05:06Z"))).toEqual({ version, stamp });
  });

  it("stamps this build, not a date fixed in the source", () => {
    expect(BUILD_STAMP).not.toBe("2026-05-15T02:46:53.843Z");
    expect(Number.isNaN(new Date(BUILD_STAMP).getTime())).toBe(false);
  });

  it("refuses to build without knowing the version", () => {
    expect(() => buildDefines({}, "", new Date())).toThrow(/version is not known/);
  });
});
