import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { SelfTestReport } from "../../api";
import { localBuildDate } from "../../lib/buildInfo";
import { mockChannel } from "../../test/channel";
import { selfTestFixture } from "../../test/fixtures";
import i18n from "../../i18n";
import { AboutPage } from "./AboutPage";

const report = (overrides: Partial<SelfTestReport> = {}) =>
  selfTestFixture({ details: ["PASS eicar detected", "PASS signature lookup"], ...overrides });

async function setup(arrange: (c: ReturnType<typeof mockChannel>) => void = () => undefined) {
  const channel = mockChannel();
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  render(<AboutPage />);
  return { channel, user };
}

describe("about page", () => {
  it("names the version and the local build date", async () => {
    await setup();
    expect(screen.getByRole("heading", { name: "About Korvanel" })).toBeInTheDocument();
    expect(screen.getByText(/Version 0\.1\.3/)).toHaveTextContent(`Built ${localBuildDate()}`);
  });

  it.each([
    ["en", "Powered by WebKitGTK, C++20, libyara, and the MalwareBazaar threat feed."],
    ["es", "Funciona con WebKitGTK, C++20, libyara, y la lista de amenazas de MalwareBazaar."],
  ])("in %s credits the threat feed in the language's own word order", async (language, text) => {
    await i18n.changeLanguage(language);
    await setup();
    expect(screen.getAllByText("MalwareBazaar").at(-1)!.closest("p")).toHaveTextContent(text);
    await i18n.changeLanguage("en");
  });

  it("credits the URL blocklist's source and its licence", async () => {
    await setup();
    expect(screen.getByText("Online Malicious URL Blocklist").closest("p")).toHaveTextContent(
      "URL blocklist: the Online Malicious URL Blocklist by malware-filter, built from URLhaus by abuse.ch, released under CC0 1.0 Universal.",
    );
  });

  it.each([
    ["en", "Privacy first", ["GET requests", "SHA-256 digest goes to the cloud service", 'only when you press "Check reputation online"', "Asks Korvanel's cloud service for the latest version."]],
    ["es", "La privacidad, primero", ["peticiones GET", "SHA-256 de una amenaza solo se envía al servicio en la nube", "cuando pulsas «Consultar la reputación en línea»", "Pregunta al servicio en la nube"]],
  ])("in %s says what reaches the cloud: the GET of the updates, a threat's SHA-256 when asked for, the version check", async (language, heading, texts) => {
    await i18n.changeLanguage(language);
    await setup();
    const page = screen.getByRole("heading", { name: heading }).closest("section")!.parentElement!;
    for (const text of texts) expect(page).toHaveTextContent(text);
    expect(page).not.toHaveTextContent(/HEAD|anonymi[sz]ed|an[oó]nim/i);
    await i18n.changeLanguage("en");
  });

  it("shows a build stamp that is not a date as written", () => {
    expect(localBuildDate("not-a-date")).toBe("not-a-date");
  });

  it.each([
    ["no update", (c: ReturnType<typeof mockChannel>) => c.on("plugin:updater|check", null), "You are on the latest version."],
    [
      "an update",
      (c: ReturnType<typeof mockChannel>) => c.on("plugin:updater|check", { rid: 1, currentVersion: "0.1.3", version: "0.2.0" }),
      "Update available: v0.2.0. Download it from the project's releases page.",
    ],
    ["no network", (c: ReturnType<typeof mockChannel>) => c.fail("plugin:updater|check", "network unreachable"), "Couldn't check for updates: network unreachable"],
  ])("an update check with %s", async (_, arrange, text) => {
    const { channel, user } = await setup(arrange);
    await user.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText((_, el) => el?.getAttribute("role") !== null && el?.textContent === text)).toBeInTheDocument();
    expect(channel.calls("plugin:updater|check")).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeEnabled();
  });

  it("a passing self-test shows the green summary", async () => {
    const { user } = await setup((c) => c.on("run_self_test_now", report()));
    await user.click(screen.getByRole("button", { name: "Run self-test" }));
    const box = await screen.findByText("Engine OK");
    expect(box.closest("[role=status]")).toHaveTextContent(
      "12,345 signatures · 42 YARA rules · ML model: heuristic-v2 · 6/6 tests passed",
    );
  });

  it("a self-test with one failed check shows the red box and the failing line in red", async () => {
    const { user } = await setup((c) =>
      c.on("run_self_test_now", report({ engine_status: "DEGRADED", tests_passed: 5, details: ["PASS eicar detected", "FAIL yara compile"] })),
    );
    await user.click(screen.getByRole("button", { name: "Run self-test" }));
    const box = (await screen.findByText("Engine FAILED — see details")).closest("[role=status]")!;
    expect(box).toHaveClass("bg-red-500/10");
    expect(within(box as HTMLElement).getByText("FAIL yara compile")).toHaveClass("text-red-400");
    expect(within(box as HTMLElement).getByText("PASS eicar detected")).toHaveClass("text-emerald-400");
  });

  it("a self-test that cannot run shows why", async () => {
    const { user } = await setup((c) => c.fail("run_self_test_now", "engine not loaded"));
    await user.click(screen.getByRole("button", { name: "Run self-test" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Self-test failed to run: engine not loaded");
  });
});
