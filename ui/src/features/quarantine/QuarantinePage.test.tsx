import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { QuarantineEntry } from "../../api";
import i18n from "../../i18n";
import { mockChannel, type MockChannel } from "../../test/channel";
import { POLL_MS, QuarantinePage } from "./QuarantinePage";
import { NEIGHBOURS, neighbourPaths, QUARANTINE_PAGE } from "./QuarantineTable";

const DAY = 86_400;
const nowSeconds = () => Math.floor(Date.now() / 1000);

function entry(overrides: Partial<QuarantineEntry> = {}): QuarantineEntry {
  return {
    id: 7,
    original_path: "/home/u/Downloads/eicar.com",
    signature_name: "EICAR-Test-File",
    severity: "High",
    file_hash: "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f",
    quarantined_at: nowSeconds() - 90,
    encrypted_path: "/home/u/.local/share/com.korvanel.app/quarantine_store/7.bin",
    original_size: 68,
    status: "quarantined",
    ...overrides,
  };
}

async function renderPage(arrange: (channel: MockChannel) => void) {
  const channel = mockChannel();
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  const view = render(<QuarantinePage />);
  await waitFor(() => expect(channel.calls("list_quarantined")).toHaveLength(1));
  return { channel, user, ...view };
}

// Only the polling interval is faked, so Testing Library's own waiting keeps its real clock.
function fakePolling() {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  return () => act(() => vi.advanceTimersByTime(POLL_MS));
}

afterEach(() => vi.useRealTimers());

const dialog = () => screen.getByRole("dialog");

// A row's actions are in its one menu: opens it and gives the item named `name`.
async function action(row: HTMLElement, name: string): Promise<HTMLElement> {
  fireEvent.click(within(row).getByRole("button", { name: /^Actions for / }));
  return within(row).getByRole("menuitem", { name });
}
const row = (name: string) => screen.getByRole("row", { name: new RegExp(name) });

describe("QuarantinePage", () => {
  it("shows the empty panel and no empty button when nothing is held", async () => {
    await renderPage((c) => c.on("list_quarantined", []));
    expect(await screen.findByText("No quarantined files")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Empty quarantine" })).toBeNull();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("lists each entry by its file's whole name first, the threat under it, and its folder cut in the middle", async () => {
    const folder = "/home/u/<b>bold</b>/" + "deep/".repeat(12);
    const long = folder + "payload.exe";
    await renderPage((c) =>
      c.on("list_quarantined", [entry({ original_path: long, severity: "", original_size: 1_536 })]),
    );
    const cells = within(await screen.findByRole("row", { name: /EICAR/ })).getAllByRole("cell");
    const name = within(cells[0]!).getByTitle(long);
    expect(name).toHaveTextContent(/^payload\.exe$/);
    expect(cells[0]!.textContent).toMatch(/^payload\.exeEICAR-Test-File\/home/);
    const cut = within(cells[0]!).getByTitle(folder);
    expect(cut.textContent).toMatch(/^\/home\/u\/<b>.*….*deep\/$/);
    expect(cells[0]!.querySelector("b")).toBeNull();
    expect(cells[1]).toHaveTextContent("Unknown");
    expect(cells[2]).toHaveTextContent("1 min ago");
    expect(cells[3]).toHaveTextContent("1.5 KB");
  });

  it("never shows two entries in look-alike folders under one cut path", async () => {
    const folders = ["/home/u/Downloads/a/very/long/folder/x/sample/with/more/depth/", "/home/u/Downloads/a/very/long/folder/y/sample/with/more/depth/"];
    await renderPage((c) => c.on("list_quarantined", folders.map((p, i) => entry({ id: i + 1, original_path: `${p}eicar.com` }))));
    const shown = await Promise.all(folders.map(async (p) => (await screen.findByTitle(p)).textContent));
    expect(shown[0]).toContain("…");
    expect(new Set(shown).size).toBe(2);
  });

  it.each([
    ["29 days", 29 * DAY + 60, "29 d ago"],
    ["40 days", 40 * DAY, new Date((nowSeconds() - 40 * DAY) * 1000).toLocaleDateString("en-US", { dateStyle: "medium" })],
    // A second may pass between the fixture and the render.
    ["30 seconds", 30, /^3[01] s ago$/],
  ])("an entry quarantined %s ago", async (_, age, shown: string | RegExp) => {
    await renderPage((c) => c.on("list_quarantined", [entry({ quarantined_at: nowSeconds() - age })]));
    const cells = within(await screen.findByRole("row", { name: /EICAR/ })).getAllByRole("cell");
    expect(cells[2]).toHaveTextContent(shown);
  });

  it("expands one row at a time with the entry's details", async () => {
    const { user } = await renderPage((c) =>
      c.on("list_quarantined", [entry(), entry({ id: 8, signature_name: "Other.Sig", encrypted_path: "/q/8.bin" })]),
    );
    await user.click(within(await screen.findByRole("row", { name: /EICAR/ })).getByRole("button", { name: "Details" }));
    expect(screen.getByText("/home/u/.local/share/com.korvanel.app/quarantine_store/7.bin")).toBeInTheDocument();
    expect(within(row("EICAR")).getByRole("button", { name: "Hide" })).toBeInTheDocument();
    expect(screen.getByText("Quarantined", { selector: "dd" })).toBeInTheDocument();

    await user.click(within(row("Other.Sig")).getByRole("button", { name: "Details" }));
    expect(screen.queryByText("/home/u/.local/share/com.korvanel.app/quarantine_store/7.bin")).toBeNull();
    expect(screen.getByText("/q/8.bin")).toBeInTheDocument();
    expect(within(row("EICAR")).getByRole("button", { name: "Details" })).toBeInTheDocument();
  });

  it.each([
    ["es", "quarantined", "En cuarentena"],
    ["en", "held", "held"],
  ])("in %s shows the status %s as %j", async (language, status, shown) => {
    await i18n.changeLanguage(language);
    const { user } = await renderPage((c) => c.on("list_quarantined", [entry({ status })]));
    await user.click(within(await screen.findByRole("row", { name: /EICAR/ })).getByRole("button", { name: i18n.t("common.details") }));
    expect(screen.getByText(shown, { selector: "dd" })).toBeInTheDocument();
  });

  it.each([
    ["Critical", true],
    ["critical-ransomware", true],
    ["High", false],
  ])("restoring a %s entry (force box %s)", async (severity, critical) => {
    const { channel, user } = await renderPage((c) =>
      c.on("list_quarantined", [entry({ severity })]).on("restore_quarantined", null),
    );
    await user.click(await action(await screen.findByRole("row", { name: /EICAR/ }), "Restore"));
    const restore = within(dialog()).getByRole("button", { name: "Restore" });
    const box = within(dialog()).queryByRole("checkbox");
    if (critical) {
      expect(box).not.toBeNull();
      expect(restore).toBeDisabled();
      await user.click(box!);
    } else {
      expect(box).toBeNull();
    }
    expect(restore).toBeEnabled();
    await user.click(restore);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(channel.calls("restore_quarantined")).toEqual([{ id: 7, target: null, force: critical }]);
    await waitFor(() => expect(channel.calls("list_quarantined")).toHaveLength(2));
  });

  it("clears the force box when the confirmation is cancelled", async () => {
    const { user } = await renderPage((c) => c.on("list_quarantined", [entry({ severity: "Critical" })]));
    await user.click(await action(await screen.findByRole("row", { name: /EICAR/ }), "Restore"));
    await user.click(within(dialog()).getByRole("checkbox"));
    await user.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await user.click(await action(row("EICAR"), "Restore"));
    expect(within(dialog()).getByRole("checkbox")).not.toBeChecked();
    expect(within(dialog()).getByRole("button", { name: "Restore" })).toBeDisabled();
  });

  it.each([
    ["Restore", "Warning: this file was flagged as"],
    ["Delete", "The encrypted blob for"],
  ])("the %s confirmation shows markup characters of the name as text", async (button, intro) => {
    const name = `<img src=x onerror=alert(1)> & "Co" 'x'`;
    const { user } = await renderPage((c) => c.on("list_quarantined", [entry({ signature_name: name })]));
    await user.click(await action(await screen.findByRole("row", { name: /img/ }), button));
    expect(dialog().querySelector("img")).toBeNull();
    const strong = within(dialog()).getByText(name, { selector: "strong" });
    expect(strong.parentElement?.textContent).toContain(`${intro} ${name}`);
  });

  it.each(["Restore", "Delete"])("the %s confirmation names the file, so two entries of one signature differ", async (button) => {
    const twins = [entry({ id: 1, original_path: "/home/u/Downloads/a/eicar.com" }), entry({ id: 2, original_path: "/home/u/Desktop/eicar.txt" })];
    const { user } = await renderPage((c) => c.on("list_quarantined", twins));
    await user.click(await action(await screen.findByRole("row", { name: /eicar\.txt/ }), button));
    expect(dialog()).toHaveTextContent("/home/u/Desktop/eicar.txt");
    expect(dialog()).not.toHaveTextContent("/home/u/Downloads/a/eicar.com");
  });

  it("deletes after confirmation and reloads", async () => {
    const { channel, user } = await renderPage((c) => c.on("list_quarantined", [entry()]).on("delete_quarantined", null));
    await user.click(await action(await screen.findByRole("row", { name: /EICAR/ }), "Delete"));
    expect(within(dialog()).getByRole("heading")).toHaveTextContent("Delete permanently?");
    await user.click(within(dialog()).getByRole("button", { name: "Delete forever" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(channel.calls("delete_quarantined")).toEqual([{ id: 7 }]);
    await waitFor(() => expect(channel.calls("list_quarantined")).toHaveLength(2));
  });

  it.each([
    [1, "All 1 quarantined item will be permanently deleted. This cannot be undone.", "Delete all 1"],
    [3, "All 3 quarantined items will be permanently deleted. This cannot be undone.", "Delete all 3"],
  ])("empties %d entries after the confirmation", async (count, body, label) => {
    const list = Array.from({ length: count }, (_, i) => entry({ id: i + 1, signature_name: `Sig.${i}` }));
    const { channel, user } = await renderPage((c) => c.on("list_quarantined", list).on("empty_quarantine", count));
    await user.click(await screen.findByRole("button", { name: "Empty quarantine" }));
    expect(within(dialog()).getByText(body)).toBeInTheDocument();
    channel.on("list_quarantined", []);
    await user.click(within(dialog()).getByRole("button", { name: label }));
    expect(await screen.findByText("No quarantined files")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(channel.calls("empty_quarantine")).toHaveLength(1);
  });

  it.each([
    [1, "Eliminar 1"],
    [3, "Eliminar los 3"],
  ])("in Spanish asks to empty %d entries with a button that reads %j", async (count, label) => {
    await i18n.changeLanguage("es");
    try {
      const list = Array.from({ length: count }, (_, i) => entry({ id: i + 1, signature_name: `Sig.${i}` }));
      const { user } = await renderPage((c) => c.on("list_quarantined", list));
      await user.click(await screen.findByRole("button", { name: "Vaciar la cuarentena" }));
      expect(within(dialog()).getByRole("button", { name: label })).toBeInTheDocument();
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it.each([
    ["Restore", "Restore", "restore_quarantined", "invalid restore target /home/u/Downloads/eicar.com"],
    ["Delete", "Delete forever", "delete_quarantined", "quarantine entry 7 not found", "This quarantine entry no longer exists."],
    ["Empty quarantine", "Delete all 1", "empty_quarantine", "open quarantine.db"],
  ])(
    "a failed %s shows its error inside the open confirmation, and polling keeps it",
    async (open, confirmLabel, command, text, shown = text) => {
      const tick = fakePolling();
      const { channel, user } = await renderPage((c) => c.on("list_quarantined", [entry()]).fail(command, text));
      const opener =
        open === "Empty quarantine"
          ? await screen.findByRole("button", { name: open })
          : await action(await screen.findByRole("row", { name: /EICAR/ }), open);
      await user.click(opener);
      await user.click(within(dialog()).getByRole("button", { name: confirmLabel }));
      expect(await within(dialog()).findByRole("alert")).toHaveTextContent(shown);

      tick();
      await waitFor(() => expect(channel.calls("list_quarantined")).toHaveLength(2));
      expect(within(dialog()).getByRole("alert")).toHaveTextContent(shown);
      expect(within(dialog()).getByRole("button", { name: confirmLabel })).toBeEnabled();
    },
  );

  it("keeps the entries under a failed load and clears the error at the next good one", async () => {
    const tick = fakePolling();
    const { channel } = await renderPage((c) => c.on("list_quarantined", [entry()]));
    await screen.findByRole("row", { name: /EICAR/ });
    channel.fail("list_quarantined", "decode .qkey: bad length");
    tick();
    expect(await screen.findByRole("alert")).toHaveTextContent("decode .qkey: bad length");
    expect(row("EICAR")).toBeInTheDocument();
    channel.on("list_quarantined", [entry()]);
    tick();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("stops polling when it is left", async () => {
    const tick = fakePolling();
    const { channel, unmount } = await renderPage((c) => c.on("list_quarantined", []));
    tick();
    await waitFor(() => expect(channel.calls("list_quarantined")).toHaveLength(2));
    unmount();
    tick();
    tick();
    expect(channel.calls("list_quarantined")).toHaveLength(2);
  });

  it("Inspect shows no match chip, and its restore asks for the same confirmation", async () => {
    const { channel, user } = await renderPage((c) =>
      c
        .on("list_quarantined", [entry({ severity: "Critical" })])
        .on("check_file_reputation", { verdict: "unknown" })
        .fail("restore_quarantined", "refusing to restore Critical threat without explicit force"),
    );
    await user.click(await action(await screen.findByRole("row", { name: /EICAR/ }), "Inspect"));
    const detail = screen.getByRole("dialog", { name: "EICAR-Test-File" });
    expect(within(detail).queryByText("hash")).toBeNull();

    await user.click(within(detail).getByRole("button", { name: "Restore" }));
    const confirm = await screen.findByRole("dialog", { name: "Restore file?" });
    expect(channel.calls("restore_quarantined")).toHaveLength(0);
    expect(within(confirm).getByRole("button", { name: "Restore" })).toBeDisabled();
    await user.click(within(confirm).getByRole("checkbox"));
    await user.click(within(confirm).getByRole("button", { name: "Restore" }));
    expect(await within(confirm).findByRole("alert")).toHaveTextContent(
      "A Critical threat is restored only with a forced restore.",
    );
    expect(channel.calls("restore_quarantined")).toEqual([{ id: 7, target: null, force: true }]);
  });

  it("Inspect's delete asks for the delete confirmation first", async () => {
    const { channel, user } = await renderPage((c) =>
      c.on("list_quarantined", [entry()]).on("check_file_reputation", { verdict: "unknown" }).on("delete_quarantined", null),
    );
    await user.click(await action(await screen.findByRole("row", { name: /EICAR/ }), "Inspect"));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete forever" }));
    const confirm = await screen.findByRole("dialog", { name: "Delete permanently?" });
    expect(channel.calls("delete_quarantined")).toHaveLength(0);
    await user.click(within(confirm).getByRole("button", { name: "Delete forever" }));
    await waitFor(() => expect(channel.calls("delete_quarantined")).toEqual([{ id: 7 }]));
  });
});

// A long quarantine is drawn a page at a time, and each path is kept apart from the rows around
// it only: fitting every path against every other froze the window for seconds at 1,000 entries.
describe("a long quarantine", () => {
  const many = Array.from({ length: 1_000 }, (_, i) =>
    entry({ id: i + 1, original_path: `/home/u/Downloads/batch/${String(i).padStart(4, "0")}/sample.bin`, signature_name: `Sig.${i}` }),
  );

  it("draws one page of rows and pages through the rest", async () => {
    const { user } = await renderPage((c) => c.on("list_quarantined", many));
    await screen.findByRole("row", { name: /Sig\.0\b/ });
    expect(screen.getAllByRole("row")).toHaveLength(QUARANTINE_PAGE + 1);
    const pages = screen.getByRole("navigation", { name: "Quarantine pages" });
    expect(pages).toHaveTextContent("Showing 1–50 of 1,000");
    await user.click(within(pages).getByRole("button", { name: /Next/ }));
    expect(pages).toHaveTextContent("Showing 51–100 of 1,000");
    expect(screen.getByRole("row", { name: /Sig\.50\b/ })).toBeInTheDocument();
    expect(screen.queryByRole("row", { name: /Sig\.0\b/ })).toBeNull();
  });

  it.each([
    [0, 4],
    [1, 5],
    [500, 8],
    [999, 4],
  ])("fits the path of row %i against %i neighbours", (index, count) => {
    const paths = many.map((e) => e.original_path);
    const others = neighbourPaths(paths, index);
    expect(others).toHaveLength(count);
    expect(others.length).toBeLessThanOrEqual(2 * NEIGHBOURS);
    expect(others).not.toContain(paths[index]);
  });
});

describe("a row's actions", () => {
  it.each([
    ["en", "Actions for eicar.com", ["Inspect", "Restore", "Delete"]],
    ["es", "Acciones para eicar.com", ["Inspeccionar", "Restaurar", "Eliminar"]],
  ])("%s: sit in one menu that Escape closes, back on its button", async (language, label, items) => {
    await i18n.changeLanguage(language);
    const { user } = await renderPage((c) => c.on("list_quarantined", [entry()]));
    const button = await screen.findByRole("button", { name: label });
    expect(screen.queryByRole("menu")).toBeNull();
    await user.click(button);
    const menu = screen.getByRole("menu", { name: label });
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent)).toEqual(items);
    expect(within(menu).getAllByRole("menuitem")[0]).toHaveFocus();
    await user.keyboard("{ArrowDown}");
    expect(within(menu).getAllByRole("menuitem")[1]).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(button).toHaveFocus();
    await i18n.changeLanguage("en");
  });
});
