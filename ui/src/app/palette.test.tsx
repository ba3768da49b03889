import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import type { RecentThreat } from "../api";
import { mockChannel } from "../test/channel";
import { hitFixture } from "../test/fixtures";
import { CommandPalette } from "./CommandPalette";
import { filterEntries, paletteEntries } from "./palette";
import i18n from "../i18n";
import { PAGES } from "./pages";

const threat = (over: Partial<RecentThreat> = {}): RecentThreat => ({ ...hitFixture(), seen_at: 1, scan_id: 4, ...over });

describe("palette entries", () => {
  it("offers every sidebar page once", () => {
    const pages = paletteEntries([]).filter((e) => e.kind === "page").map((e) => e.id);
    expect([...pages].sort()).toEqual(PAGES.map((p) => p.id).sort());
  });

  it("names each page as the sidebar does", () => {
    const named = new Map(paletteEntries([]).filter((e) => e.kind === "page").map((e) => [e.id, e.label]));
    for (const page of PAGES) expect(named.get(page.id), page.id).toBe(i18n.t(page.label));
  });

  it.each([
    ["alerts", ["Alerts"]],
    ["WEB", ["Web protection"]],
    ["ctrl+q", []],
    ["quick", ["Run quick scan"]],
    ["/home/u/downloads", ["EICAR-Test-File"]],
  ])("the query %j finds %j", (query, labels) => {
    const found = filterEntries(paletteEntries([threat()]), query);
    expect(found.map((e) => e.label)).toEqual(labels);
  });

  it("keys threats by path too, so one hash at two paths gives two entries", () => {
    const entries = paletteEntries([threat({ path: "/a" }), threat({ path: "/b" })]);
    const keys = entries.map((e) => e.key);
    expect(new Set(keys).size).toBe(keys.length);
  });
});

function renderPalette(threats: RecentThreat[] | null = []) {
  const channel = mockChannel();
  if (threats) channel.on("get_recent_threats", threats);
  else channel.fail("get_recent_threats", "history DB not initialised");
  const props = { onClose: vi.fn(), onNavigate: vi.fn(), onAction: vi.fn(), onSelectThreat: vi.fn() };
  render(<CommandPalette open {...props} />);
  return { channel, props, user: userEvent.setup() };
}

const selected = () => screen.getByRole("option", { selected: true }).textContent;

describe("command palette", () => {
  it("asks for the recent threats and focuses the search", async () => {
    const { channel } = renderPalette([threat()]);
    const search = screen.getByRole("combobox", { name: "Search pages, actions, threats" });
    await waitFor(() => expect(search).toHaveFocus());
    expect(channel.calls("get_recent_threats")).toEqual([{ days: 30, limit: 5 }]);
    expect(await screen.findByRole("group", { name: "Recent threats" })).toHaveTextContent("EICAR-Test-File");
  });

  it("moves the selection within the list without wrapping and runs it with Enter", async () => {
    const { user, props } = renderPalette();
    await user.keyboard("{ArrowUp}");
    expect(selected()).toBe("Dashboard");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(selected()).toBe("Investigator");
    await user.keyboard("{Enter}");
    expect(props.onNavigate).toHaveBeenCalledWith("investigator");
    expect(props.onClose).toHaveBeenCalled();
  });

  it("stays on the last entry, and typing starts again from the first", async () => {
    const { user } = renderPalette();
    await user.type(screen.getByRole("combobox"), "run");
    for (let i = 0; i < 10; i++) await user.keyboard("{ArrowDown}");
    expect(selected()).toBe("Run self-test");
    await user.type(screen.getByRole("combobox"), " s");
    expect(selected()).toBe("Run smart scanCtrl+Shift+S");
  });

  it("is a combobox whose active descendant is the selected option, scrolled into sight", async () => {
    // jsdom lays nothing out, so the scroll is seen as the call on the option.
    const scrolled: string[] = [];
    const before = Object.getOwnPropertyDescriptor(Element.prototype, "scrollIntoView");
    Object.defineProperty(Element.prototype, "scrollIntoView", {
      configurable: true,
      value(this: Element) {
        scrolled.push(this.id);
      },
    });
    try {
      const { user } = renderPalette();
      const search = screen.getByRole("combobox", { name: "Search pages, actions, threats" });
      const list = screen.getByRole("listbox", { name: "Results" });
      expect(search).toHaveAttribute("aria-controls", list.id);
      expect(search).toHaveAttribute("aria-expanded", "true");
      const active = () => document.getElementById(search.getAttribute("aria-activedescendant") ?? "");
      expect(active()).toBe(screen.getByRole("option", { selected: true }));
      for (let i = 0; i < 18; i++) await user.keyboard("{ArrowDown}");
      const nineteenth = screen.getAllByRole("option")[18] as HTMLElement;
      expect(nineteenth).toHaveAttribute("aria-selected", "true");
      expect(active()).toBe(nineteenth);
      expect(list).toContainElement(nineteenth);
      expect(scrolled.at(-1)).toBe(nineteenth.id);
      // Option ids are unique, so the descendant is never ambiguous.
      const ids = screen.getAllByRole("option").map((o) => o.id);
      expect(new Set(ids).size).toBe(ids.length);
    } finally {
      if (before) Object.defineProperty(Element.prototype, "scrollIntoView", before);
      else delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });

  it("does nothing on Enter with no results", async () => {
    const { user, props } = renderPalette();
    await user.type(screen.getByRole("combobox"), "zzzz");
    expect(screen.getByText("No results.")).toBeInTheDocument();
    const search = screen.getByRole("combobox");
    expect(search).toHaveAttribute("aria-expanded", "false");
    expect(search).not.toHaveAttribute("aria-activedescendant");
    await user.keyboard("{Enter}");
    expect(props.onClose).not.toHaveBeenCalled();
    expect(props.onNavigate).not.toHaveBeenCalled();
  });

  it("runs actions and threats by click, and closes on Esc", async () => {
    const { user, props } = renderPalette([threat()]);
    await user.click(screen.getByRole("option", { name: /Update signatures/ }));
    expect(props.onAction).toHaveBeenCalledWith("update-signatures");
    await user.click(await screen.findByRole("option", { name: /EICAR-Test-File/ }));
    expect(props.onSelectThreat).toHaveBeenCalledWith(expect.objectContaining({ path: "/home/u/Downloads/eicar.com" }));
    props.onClose.mockClear();
    await user.keyboard("{Escape}");
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it("shows no threat group when the lookup fails", async () => {
    const { channel } = renderPalette(null);
    await waitFor(() => expect(channel.calls("get_recent_threats")).toHaveLength(1));
    expect(screen.queryByRole("group", { name: "Recent threats" })).toBeNull();
    expect(screen.getByRole("group", { name: "Pages" })).toBeInTheDocument();
  });
});
