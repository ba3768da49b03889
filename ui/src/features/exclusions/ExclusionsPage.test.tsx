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

    expect(within(section("Extensions")).getByRole("status")).toHaveTextContent("Added LOG.");

    // The same extension again: the stored list does not grow, and the page says why.
    await user.type(field("Extensions"), ".log{Enter}");
    await waitFor(() => expect(channel.calls("get_exclusions")).toHaveLength(3));
    expect(entries("Extensions")).toEqual([".log"]);
    expect(within(section("Extensions")).getByRole("status")).toHaveTextContent(".log is already in the list.");
  });

  const WARNING = "Expected 64 hexadecimal characters (0-9 and a-f, in either case).";
  it.each([
    ["Hashes", "a hash in capitals", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "status", /^Added E3B0/],
    ["Hashes", "a hash with spaces around it", "  " + "ab".repeat(32) + " ", "status", /^Added abab/],
    ["Hashes", "63 characters", "a".repeat(63), "alert", WARNING],
    ["Hashes", "65 characters", "a".repeat(65), "alert", WARNING],
    ["Hashes", "a character that is not hex", "g" + "a".repeat(63), "alert", WARNING],
    ["Hashes", "blanks only", "   ", "alert", "Enter a hash."],
    ["Paths", "nothing", "", "alert", "Enter a path."],
    ["Extensions", "blanks only", "  ", "alert", "Enter an extension."],
  ] as const)("%s: Add with %s says %s %s", async (title, _, typed, role, text) => {
    const { channel, user } = await renderPage((c) => exclusionsBackEnd(c));
    if (typed) await user.type(field(title), typed);
    // Pressable whatever the field holds: a value it cannot take is answered, not ignored.
    expect(addButton(title)).toBeEnabled();
    await user.click(addButton(title));
    expect(await within(section(title)).findByRole(role)).toHaveTextContent(text);
    expect(channel.calls("add_exclusion")).toHaveLength(role === "status" ? 1 : 0);
  });

  it("warns about a malformed hash while it is typed, in either letter case", async () => {
    const { user } = await renderPage((c) => exclusionsBackEnd(c));
    await user.type(field("Hashes"), "AB".repeat(31));
    expect(within(section("Hashes")).getByText(WARNING)).toBeInTheDocument();
    await user.type(field("Hashes"), "CD");
    expect(within(section("Hashes")).queryByText(WARNING)).toBeNull();
  });

  it("says why a folder is refused as a path exclusion, beside the field", async () => {
    const { user } = await renderPage((c) => {
      exclusionsBackEnd(c);
      c.fail("add_exclusion", "path is a folder: a path exclusion matches one file");
    });
    await user.type(field("Paths"), "/home/u/Downloads");
    await user.click(addButton("Paths"));
    expect(await within(section("Paths")).findByRole("alert")).toHaveTextContent(
      "This is a folder: a path exclusion skips one file, never the files inside a folder.",
    );
    expect(field("Paths")).toHaveValue("/home/u/Downloads");
  });

  it("lists a hash typed in capitals in lower case after the reload", async () => {
    const { user } = await renderPage((c) => exclusionsBackEnd(c));
    await user.type(field("Hashes"), "AB".repeat(32));
    await user.click(addButton("Hashes"));
    await waitFor(() => expect(entries("Hashes")).toEqual(["ab".repeat(32)]));
  });

  it("shows a refused add beside its field and keeps the lists without reloading", async () => {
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
