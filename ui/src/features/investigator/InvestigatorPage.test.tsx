import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { InvestigatorReport } from "../../api";
import { mockChannel, type MockChannel } from "../../test/channel";
import { shownToasts } from "../../test/toasts";
import { InvestigatorPage } from "./InvestigatorPage";

type Overrides = { [K in keyof InvestigatorReport]?: Partial<InvestigatorReport[K]> | InvestigatorReport[K] };

function report(o: Overrides = {}): InvestigatorReport {
  return {
    meta: { path: "/home/u/a.exe", filename: "a.exe", size_bytes: 2_048, modified_unix: 1_760_000_000, extension: "exe", is_pe: true, ...(o.meta as object) },
    hash: { sha256: "ab".repeat(32), matched: false, family: null, severity: null, ...(o.hash as object) },
    yara: { matches: [], ...(o.yara as object) },
    pe: { analyzed: true, score: 0, signals: [], ...(o.pe as object) },
    ml: { analyzed: false, result: null, ...(o.ml as object) },
    verdict: (o.verdict as string) ?? "Clean",
    verdict_summary: (o.verdict_summary as string) ?? "No layer flagged this file.",
    elapsed_ms: 1_234,
  };
}

async function analysed(answer: InvestigatorReport, arrange: (c: MockChannel) => void = () => undefined) {
  const channel = mockChannel().on("plugin:dialog|open", "/home/u/a.exe").on("analyze_file", answer);
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  render(<InvestigatorPage />);
  await user.click(screen.getByRole("button", { name: /Drop a file here/ }));
  await screen.findByRole("button", { name: "Analyse another" });
  return { channel, user };
}

const cardTitles = () => screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
const card = (name: RegExp) => screen.getByRole("region", { name });

describe("InvestigatorPage", () => {
  it("analyses the picked file and shows the file section", async () => {
    const { channel } = await analysed(report());
    expect(channel.calls("plugin:dialog|open")).toEqual([{ options: { directory: false, multiple: false } }]);
    expect(channel.calls("analyze_file")).toEqual([{ path: "/home/u/a.exe" }]);
    const file = card(/^File$/);
    expect(within(file).getByText("2.0 KB")).toBeInTheDocument();
    expect(within(file).getByText("1.2 s")).toBeInTheDocument();
    expect(within(file).getByTitle("/home/u/a.exe")).toBeInTheDocument();
  });

  it("shows only the file section and layers 1 and 2 for a text file", async () => {
    await analysed(report({ meta: { is_pe: false, extension: "txt" } }));
    expect(cardTitles()).toEqual(["File", "Layer 1 · Hash signature", "Layer 2 · YARA rules (0 matches)"]);
  });

  it.each([
    [85, "Suspicious", "text-red-300"],
    [60, "Suspicious", "text-amber-300"],
    [49, "Clean", "text-emerald-300"],
  ])("a PE score of %d shows %s, against the heuristic's real maximum", async (score, word, tone) => {
    await analysed(report({ pe: { score } }));
    const pe = card(new RegExp(`score ${score}/145$`));
    expect(within(pe).getByText(word)).toHaveClass(tone);
  });

  it.each([
    ["Clean", false],
    ["Unknown", true],
    ["Suspicious", true],
  ])("a %s verdict offers quarantine: %s", async (verdict, offered) => {
    await analysed(report({ verdict }));
    expect(screen.queryByRole("button", { name: "Quarantine this file" }) !== null).toBe(offered);
  });

  it.each([
    ["a malicious file without family or severity", { verdict: "Malicious" }, "Investigator-Flagged", "High"],
    ["a suspicious file without family or severity", { verdict: "Suspicious" }, "Investigator-Flagged", "Suspicious"],
    [
      "a hash match",
      { verdict: "Malicious", hash: { matched: true, family: "Emotet", severity: "Critical" } },
      "Emotet",
      "Critical",
    ],
  ])("quarantines %s under its name and severity", async (_, o, signatureName, severity) => {
    const { channel, user } = await analysed(report(o as Overrides), (c) => c.on("quarantine_threat", 3));
    await user.click(screen.getByRole("button", { name: "Quarantine this file" }));
    await waitFor(() => expect(shownToasts().map((t) => t.message)).toEqual(["File quarantined"]));
    expect(channel.calls("quarantine_threat")).toEqual([
      { path: "/home/u/a.exe", signatureName, severity, fileHash: "ab".repeat(32) },
    ]);
    expect(screen.getByRole("button", { name: "Analyse another" })).toBeInTheDocument();
  });

  it("asks for one quarantine however often it is pressed, and says once the file is held", async () => {
    let answer: (id: number) => void = () => undefined;
    const { channel, user } = await analysed(report({ verdict: "Malicious" }), (c) =>
      c.on("quarantine_threat", () => new Promise<number>((resolve) => (answer = resolve))),
    );
    const button = screen.getByRole("button", { name: "Quarantine this file" });
    await user.click(button);
    await user.click(button);
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("Quarantining…");
    answer(3);
    await waitFor(() => expect(button).toHaveTextContent("Quarantined"));
    expect(button).toBeDisabled();
    await user.click(button);
    expect(channel.calls("quarantine_threat")).toHaveLength(1);
  });

  it.each([
    ["the installed feed's count", { last_updated_unix: 1, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 }, "MalwareBazaar feed (52,431 signatures)"],
    ["no count while no feed is installed", null, "MalwareBazaar feed"],
  ])("names the hash source with %s and no rule count of its own", async (_, meta, source) => {
    const hit = report({ verdict: "Malicious", hash: { matched: true, family: "Emotet", severity: "Critical" } } as Overrides);
    await analysed(hit, (c) => c.on("get_signature_meta", meta));
    expect(await screen.findByText(source)).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent(/506|1\.08M/);
  });

  it("names a test file's entry as built in, never as the feed's", async () => {
    const meta = { last_updated_unix: 1, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 };
    const hit = report({ verdict: "Malicious", hash: { matched: true, family: null, severity: "Test" } } as Overrides);
    await analysed(hit, (c) => c.on("get_signature_meta", meta));
    expect(await screen.findByText("Built in: the test file's signature Korvanel carries itself")).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent("MalwareBazaar");
  });

  it("shows a refused quarantine in an error toast", async () => {
    const { user } = await analysed(report({ verdict: "Malicious" }), (c) => c.fail("quarantine_threat", "read file: denied"));
    await user.click(screen.getByRole("button", { name: "Quarantine this file" }));
    await waitFor(() => expect(shownToasts().map((t) => [t.variant, t.message])).toEqual([["error", "Quarantine failed: read file: denied"]]));
  });

  it("shows a failed analysis under the drop zone, which stays available", async () => {
    mockChannel()
      .on("plugin:dialog|open", "/big.iso")
      .fail("analyze_file", "file is 300 MB; investigator skips files over 250 MB");
    const user = userEvent.setup({ delay: null });
    render(<InvestigatorPage />);
    await user.click(screen.getByRole("button", { name: /Drop a file here/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The file is 300 MB; files over 250 MB are not analysed.");
    expect(screen.getByRole("button", { name: /Drop a file here/ })).toBeInTheDocument();
  });

  it("highlights the drop zone while dragging and opens the picker on a drop", async () => {
    const channel = mockChannel().on("plugin:dialog|open", null);
    render(<InvestigatorPage />);
    const zone = screen.getByRole("button", { name: /Drop a file here/ });
    fireEvent.dragOver(zone);
    expect(zone).toHaveClass("border-cyan-400");
    fireEvent.dragLeave(zone);
    expect(zone).not.toHaveClass("border-cyan-400");
    fireEvent.dragOver(zone);
    fireEvent.drop(zone);
    expect(zone).not.toHaveClass("border-cyan-400");
    await waitFor(() => expect(channel.calls("plugin:dialog|open")).toHaveLength(1));
    expect(channel.calls("analyze_file")).toHaveLength(0);
  });

  it("returns to the drop zone with Analyse another", async () => {
    const { user } = await analysed(report());
    await user.click(screen.getByRole("button", { name: "Analyse another" }));
    expect(screen.getByRole("button", { name: /Drop a file here/ })).toBeInTheDocument();
    expect(screen.queryByText("Layer 1 · Hash signature")).toBeNull();
  });

  it("titles and marks the YARA layer by its matches", async () => {
    await analysed(
      report({
        yara: {
          matches: [
            { rule: "Susp_Strings", severity: "low", description: "odd strings" },
            { rule: "Ransom_Note", severity: "High", description: "ransom note text" },
          ],
        },
      }),
    );
    const yara = card(/YARA rules \(2 matches\)/);
    expect(within(yara).getByText("MATCH")).toBeInTheDocument();
    expect(within(yara).getByText("Ransom_Note")).toBeInTheDocument();
  });

  it("draws the five largest classifier features, empty bars when every point is 0", async () => {
    const features = Array.from({ length: 7 }, (_, i) => ({ category: `f${i}`, points: 0, detail: `d${i}` }));
    await analysed(
      report({ ml: { analyzed: true, result: { score: 0, verdict: "Benign", feature_breakdown: features, model_version: "heuristic-v2" } } }),
    );
    const ml = card(/ML classifier · score 0\/100 · heuristic-v2/);
    const bars = within(ml).getAllByTestId("feature-bar");
    expect(bars).toHaveLength(5);
    for (const bar of bars) expect(bar.style.width).toBe("0%");
    expect(within(ml).getByText("Benign")).toBeInTheDocument();
  });

  it("orders classifier features by absolute points and signs the positive ones", async () => {
    const feature_breakdown = [3, -40, 10, 25, -2, 1].map((points, i) => ({ category: `c${i}`, points, detail: "" }));
    await analysed(
      report({ ml: { analyzed: true, result: { score: 71, verdict: "LikelyMalicious", feature_breakdown, model_version: "m" } } }),
    );
    const ml = card(/ML classifier · score 71/);
    expect(within(ml).getAllByText(/^c\d$/).map((e) => e.textContent)).toEqual(["c1", "c3", "c2", "c0", "c4"]);
    expect(within(ml).getByText("+25")).toBeInTheDocument();
    expect(within(ml).getByText("-40")).toBeInTheDocument();
    expect(within(ml).getAllByTestId("feature-bar")[0]!.style.width).toBe("100%");
  });
});
