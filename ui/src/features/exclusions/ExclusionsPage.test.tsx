import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { ExclusionKind, Exclusions } from "../../api";
import { mockChannel, type MockChannel } from "../../test/channel";
import { ExclusionsPage } from "./ExclusionsPage";

type Args = Record<string, unknown>;

const LIST: Record<ExclusionKind, keyof Exclusions> = { path: "paths", hash: "hashes", extension: "extensions" };

// A back end that normalises and de-duplicates as the exclusion commands do.
function exclusionsBackEnd(channel: MockChannel, start: Partial<Exclusions> = {}) {
  const stored: Exclusions = { paths: [], hashes: [], extensions: [], ...start };
  const normalise = (kind: ExclusionKind, value: string) => {
    const v = value.trim();
    if (kind === "extension") return v.replace(/^\.+/, "") ? "." + v.replace(/^\.+/, "").toLowerCase() : "";
    return kind === "hash" ? v.toLowerCase() : v;
  };
  channel
    .on("get_exclusions", () => structuredClone(stored))
    .on("add_exclusion", ({ kind, value }: Args) => {
      const v = normalise(kind as ExclusionKind, value as string);
      if (!v) throw "value is empty after normalisation";
      const list = stored[LIST[kind as ExclusionKind]];
      if (!list.some((e) => e.toLowerCase() === v.toLowerCase())) list.push(v);
      return null;
    })
    .on("remove_exclusion", ({ kind, value }: Args) => {
      const k = LIST[kind as ExclusionKind];
      stored[k] = stored[k].filter((e) => e !== value);
      return null;
    });
  return stored;
}

async function renderPage(arrange: (channel: MockChannel) => void) {
  const channel = mockChannel();
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  render(<ExclusionsPage />);
  await waitFor(() => expect(channel.calls("get_exclusions")).toHaveLength(1));
  return { channel, user };
}

const section = (title: string) => screen.getByRole("region", { name: title });
const field = (title: string) => within(section(title)).getByRole("textbox");
const addButton = (title: string) => within(section(title)).getByRole("button", { name: "Add" });
const entries = (title: string) =>
  within(section(title))
    .queryAllByRole("listitem")
    .map((li) => li.firstChild?.textContent);

describe("ExclusionsPage", () => {
  it("shows the stored lists and each section's empty text", async () => {
    await renderPage((c) => exclusionsBackEnd(c, { paths: ["/home/u/tool.bin"] }));
    expect(await screen.findByText("/home/u/tool.bin")).toBeInTheDocument();
    expect(screen.getByText("No hash exclusions.")).toBeInTheDocument();
    expect(screen.getByText("No extension exclusions.")).toBeInTheDocument();
    expect(screen.queryByText("No path exclusions.")).toBeNull();
  });

  it("says that a path entry matches one whole file path, not a folder's contents", async () => {
    await renderPage((c) => exclusionsBackEnd(c));
    const text = within(section("Paths")).getByText(/whole file path/);
    expect(text.textContent).toMatch(/folder's path does not skip/);
  });

  it("shows a failed load in the error box", async () => {
    await renderPage((c) => c.fail("get_exclusions", "stream did not contain valid UTF-8"));
    expect(await screen.findByRole("alert")).toHaveTextContent("stream did not contain valid UTF-8");
  });

  it("sends the extension as typed, clears the field and shows the stored form once", async () => {
    const { channel, user } = await renderPage((c) => exclusionsBackEnd(c));
    await user.type(field("Extensions"), " LOG");
    await user.click(addButton("Extensions"));
    expect(field("Extensions")).toHaveValue("");
    await waitFor(() => expect(entries("Extensions")).toEqual([".log"]));
    expect(channel.calls("add_exclusion")).toEqual([{ kind: "extension", value: " LOG" }]);

    await user.type(field("Extensions"), ".log{Enter}");
    await waitFor(() => expect(channel.calls("get_exclusions")).toHaveLength(3));
    expect(entries("Extensions")).toEqual([".log"]);
  });

  it.each([
    ["a hash in capitals", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true, false],
    ["a hash with spaces around it", "  " + "ab".repeat(32) + " ", true, false],
    ["63 characters", "a".repeat(63), false, true],
    ["65 characters", "a".repeat(65), false, true],
    ["a character that is not hex", "g" + "a".repeat(63), false, true],
    ["blanks only", "   ", false, false],
  ])("hash field with %s", async (_, typed, enabled, warned) => {
    const { user } = await renderPage((c) => exclusionsBackEnd(c));
    await user.type(field("Hashes"), typed);
    if (enabled) expect(addButton("Hashes")).toBeEnabled();
    else expect(addButton("Hashes")).toBeDisabled();
    expect(screen.queryByText("Expected 64 lowercase hex characters.") !== null).toBe(warned);
  });

  it("lists a hash typed in capitals in lower case after the reload", async () => {
    const { user } = await renderPage((c) => exclusionsBackEnd(c));
    await user.type(field("Hashes"), "AB".repeat(32));
    await user.click(addButton("Hashes"));
    await waitFor(() => expect(entries("Hashes")).toEqual(["ab".repeat(32)]));
  });

  it.each(["Paths", "Extensions"])("keeps Add of %s disabled while the field is blank", async (title) => {
    const { user } = await renderPage((c) => exclusionsBackEnd(c));
    expect(addButton(title)).toBeDisabled();
    await user.type(field(title), "   ");
    expect(addButton(title)).toBeDisabled();
    await user.type(field(title), "x");
    expect(addButton(title)).toBeEnabled();
  });

  it("shows a refused change in the error box and keeps the lists without reloading", async () => {
    const { channel, user } = await renderPage((c) => {
      exclusionsBackEnd(c, { extensions: [".tmp"] });
      c.fail("add_exclusion", "invalid args `value` for command `add_exclusion`: empty");
    });
    await screen.findByText(".tmp");
    await user.type(field("Extensions"), "...");
    await user.click(addButton("Extensions"));
    expect(await screen.findByRole("alert")).toHaveTextContent("invalid args `value` for command `add_exclusion`: empty");
    expect(channel.calls("get_exclusions")).toHaveLength(1);
    expect(entries("Extensions")).toEqual([".tmp"]);
  });

  it("removes the entry as listed and disables every button while the change runs", async () => {
    let finish: (v: null) => void = () => undefined;
    const { channel, user } = await renderPage((c) => {
      const stored = exclusionsBackEnd(c, { paths: ["/srv/a.bin", "/srv/B.bin"] });
      c.on("remove_exclusion", ({ value }: Args) => {
        stored.paths = stored.paths.filter((p) => p !== value);
        return new Promise((resolve) => (finish = resolve));
      });
    });
    await screen.findByText("/srv/B.bin");
    await user.click(screen.getByRole("button", { name: "Remove /srv/B.bin" }));
    expect(channel.calls("remove_exclusion")).toEqual([{ kind: "path", value: "/srv/B.bin" }]);
    expect(screen.getByRole("button", { name: "Remove /srv/a.bin" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Browse…" })).toBeDisabled();
    finish(null);
    await waitFor(() => expect(entries("Paths")).toEqual(["/srv/a.bin"]));
    expect(screen.getByRole("button", { name: "Remove /srv/a.bin" })).toBeEnabled();
  });

  it.each([
    ["a chosen file", "/home/u/bin/tool", "/home/u/bin/tool"],
    ["a cancelled dialog", null, "typed"],
  ])("Browse… with %s", async (_, answer, shown) => {
    const { channel, user } = await renderPage((c) => {
      exclusionsBackEnd(c);
      c.on("plugin:dialog|open", answer);
    });
    await user.type(field("Paths"), "typed");
    await user.click(screen.getByRole("button", { name: "Browse…" }));
    await waitFor(() => expect(field("Paths")).toHaveValue(shown));
    expect(channel.calls("plugin:dialog|open")).toEqual([{ options: { multiple: false } }]);
  });
});
