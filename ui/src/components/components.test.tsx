import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import i18n from "../i18n";
import { ageOf, ageOfUnix, ageText } from "../lib/time";
import { ConfirmDialog } from "./ConfirmDialog";
import { PageErrorBoundary, RootErrorBoundary } from "./ErrorBoundary";
import { keepFocusVisible } from "./focusKeeper";
import { Modal } from "./Modal";
import { RelativeAge } from "./RelativeAge";
import { SeverityChip, severityTone } from "./SeverityChip";
import { Switch } from "./Switch";
import { createToastStore, toast } from "./toast";
import { ToastViewport } from "./ToastViewport";
import { useFocusTrap } from "./useFocusTrap";

function Harness({ withButtons = true }: { withButtons?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      {open &&
        (withButtons ? (
          <ConfirmDialog title="Delete permanently?" onClose={() => setOpen(false)} onConfirm={() => undefined} confirmLabel="Delete forever" confirmDanger>
            <input aria-label="Reason" />
          </ConfirmDialog>
        ) : (
          <Bare onClose={() => setOpen(false)} />
        ))}
    </>
  );
}

function Bare({ onClose }: { onClose: () => void }) {
  const ref = useFocusTrap<HTMLDivElement>(true, onClose);
  return (
    <div ref={ref} role="dialog" aria-label="Bare">
      text only
    </div>
  );
}

describe("focus trap and confirm dialog", () => {
  it("moves focus in, cycles Tab inside, closes on Esc and gives focus back", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    const opener = screen.getByRole("button", { name: "Open" });
    await user.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Delete permanently?" });
    const reason = screen.getByRole("textbox", { name: "Reason" });
    const cancel = screen.getByRole("button", { name: "Cancel" });
    const confirm = screen.getByRole("button", { name: "Delete forever" });
    expect(reason).toHaveFocus();
    await user.tab();
    expect(cancel).toHaveFocus();
    await user.tab();
    expect(confirm).toHaveFocus();
    await user.tab();
    expect(reason).toHaveFocus();
    await user.tab({ shift: true });
    expect(confirm).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(dialog).not.toBeInTheDocument();
    expect(opener).toHaveFocus();
  });

  it("focuses a panel without focusable elements and swallows Tab", async () => {
    const user = userEvent.setup();
    render(<Harness withButtons={false} />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    const dialog = screen.getByRole("dialog", { name: "Bare" });
    expect(dialog).toHaveFocus();
    await user.tab();
    expect(dialog).toHaveFocus();
  });

  it("lets one Esc close only the top dialog of two", async () => {
    const user = userEvent.setup();
    function Two() {
      const [outer, setOuter] = useState(true);
      const [inner, setInner] = useState(true);
      return (
        <>
          {outer && (
            <Modal label="Outer" onClose={() => setOuter(false)}>
              <button>Outer button</button>
            </Modal>
          )}
          {inner && (
            <Modal label="Inner" onClose={() => setInner(false)}>
              <button>Inner button</button>
            </Modal>
          )}
        </>
      );
    }
    render(<Two />);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Inner" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Outer button" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps WebKit's Shift+Tab (key Unidentified, code Tab) inside the dialog", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    const reason = screen.getByRole("textbox", { name: "Reason" });
    expect(reason).toHaveFocus();
    const event = new KeyboardEvent("keydown", { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true });
    act(() => void reason.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByRole("button", { name: "Delete forever" })).toHaveFocus();
  });

  it("puts focus on the page heading when the dialog's opener is gone", async () => {
    const user = userEvent.setup();
    function Page() {
      const [opener, setOpener] = useState(true);
      const [open, setOpen] = useState(false);
      return (
        <main>
          <h1>Quarantine</h1>
          {opener && <button onClick={() => setOpen(true)}>Delete</button>}
          {open && (
            <Modal label="Sure?" onClose={() => setOpen(false)}>
              <button onClick={() => setOpener(false)}>Remove the row</button>
            </Modal>
          )}
        </main>
      );
    }
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "Delete" }));
    await user.click(screen.getByRole("button", { name: "Remove the row" }));
    await user.keyboard("{Escape}");
    expect(screen.getByRole("heading", { name: "Quarantine" })).toHaveFocus();
  });

  it("keeps focus on a busy button's section while it is disabled, then gives it back", async () => {
    const stop = keepFocusVisible();
    render(
      <main>
        <section aria-label="Signatures">
          <button>Update now</button>
        </section>
      </main>,
    );
    const button = screen.getByRole<HTMLButtonElement>("button", { name: "Update now" });
    act(() => button.focus());
    await act(async () => {
      // The window drops focus onto the body when the focused button is disabled.
      button.blur();
      button.disabled = true;
    });
    expect(screen.getByRole("region", { name: "Signatures" })).toHaveFocus();
    await act(async () => {
      button.disabled = false;
    });
    expect(button).toHaveFocus();
    stop();
  });

  it("keeps a disabled confirm from firing and ignores clicks on the dim area", async () => {
    const user = userEvent.setup();
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    const { container } = render(
      <ConfirmDialog title="Restore file?" onClose={onClose} onConfirm={onConfirm} confirmLabel="Restore" confirmDisabled>
        body
      </ConfirmDialog>,
    );
    await user.click(screen.getByRole("button", { name: "Restore" }));
    await user.click(container.firstElementChild as HTMLElement);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("switch", () => {
  it("exposes its state and asks for the opposite value", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked={false} onChange={onChange} label="Scan archives" />);
    const button = screen.getByRole("button", { name: "Scan archives" });
    expect(button).toHaveAttribute("aria-pressed", "false");
    await user.click(button);
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<Switch checked onChange={onChange} label="Scan archives" disabled />);
    expect(button).toHaveAttribute("aria-pressed", "true");
    await user.click(button);
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

describe("severity chip", () => {
  it.each([
    ["Critical", "critical", "triangle", "Critical"],
    ["HIGH", "high", "diamond", "High"],
    ["medium", "medium", "dot", "Medium"],
    ["Suspicious", "medium", "dot", "Suspicious"],
    ["Test", "other", "ring", "Test"],
    ["", "other", "ring", "Unknown"],
  ])("%j reads as %s", (severity, tone, mark, shown) => {
    expect(severityTone(severity)).toBe(tone);
    render(<SeverityChip severity={severity} />);
    // Named by its own words, not by an aria-label a plain span may not carry.
    const chip = screen.getByTitle(`Severity: ${shown}`);
    expect(chip).toHaveTextContent(`Severity: ${shown}`);
    expect(chip).not.toHaveAttribute("aria-label");
    expect(chip.querySelector("svg")).toHaveAttribute("data-shape", mark);
  });
});

it("names a severity in the window's language", async () => {
  await act(() => i18n.changeLanguage("es"));
  render(<SeverityChip severity="High" />);
  expect(screen.getByTitle("Gravedad: Alta")).toHaveTextContent("Alta");
});

describe("toast store", () => {
  it("adds, times out and dismisses, telling subscribers only about real changes", () => {
    vi.useFakeTimers();
    const store = createToastStore(() => 1000);
    const seen: number[][] = [];
    const stop = store.subscribe((list) => seen.push(list.map((t) => t.id)));
    expect(seen).toEqual([[]]);
    const a = store.success("Saved");
    const b = store.error("Kill failed: no such process", { duration: 0 });
    expect([a, b]).toEqual([1, 2]);
    vi.advanceTimersByTime(3499);
    expect(seen.at(-1)).toEqual([1, 2]);
    vi.advanceTimersByTime(1);
    expect(seen.at(-1)).toEqual([2]);
    const before = seen.length;
    store.dismiss(1);
    expect(seen.length).toBe(before);
    vi.advanceTimersByTime(60_000);
    expect(seen.at(-1)).toEqual([2]);
    store.dismiss(2);
    expect(seen.at(-1)).toEqual([]);
    stop();
    store.info("unseen");
    expect(seen.at(-1)).toEqual([]);
  });

  it("hands each subscriber its own copy", () => {
    const store = createToastStore();
    let first: unknown[] = [];
    store.subscribe((list) => (first = list));
    store.info("one", { duration: 0 });
    first.length = 0;
    const again: unknown[][] = [];
    store.subscribe((list) => again.push(list));
    expect(again[0]).toHaveLength(1);
  });

  it("draws toasts politely with a dismiss button and a bar only when timed", async () => {
    const user = userEvent.setup();
    render(<ToastViewport />);
    act(() => {
      toast.warning("Signature update skipped", { duration: 0 });
      toast.success("Signature update started");
    });
    const shown = screen.getAllByRole("status");
    expect(shown.map((s) => s.textContent)).toEqual(["Signature update skipped", "Signature update started"]);
    expect(shown[0]!.querySelector(".animate-toast-bar")).toBeNull();
    expect(shown[1]!.querySelector(".animate-toast-bar")).not.toBeNull();
    await user.click(screen.getAllByRole("button", { name: "Dismiss" })[0]!);
    expect(screen.getAllByRole("status").map((s) => s.textContent)).toEqual(["Signature update started"]);
  });
});

describe("relative age", () => {
  it.each([
    [-3600, "future", 0],
    [-61, "future", 0],
    [-60, "now", 0],
    [0, "now", 0],
    [59, "now", 0],
    [60, "m", 1],
    [120, "m", 2],
    [3599, "m", 59],
    [3600, "h", 1],
    [86_399, "h", 23],
    [86_400, "d", 1],
    [604_799, "d", 6],
    [604_800, "date", 0],
  ])("%i seconds read as %s %i", (elapsed, unit, n) => {
    expect(ageOf(elapsed)).toEqual({ unit, n });
  });

  it("counts seconds when the caller has no 'just now' step, still never below 0", () => {
    const steps = { nowBelow: 0, dateFrom: 2_592_000 };
    expect(ageOfUnix(1_000, 1_030_000, steps)).toEqual({ unit: "s", n: 30 });
    expect(ageOfUnix(2_000, 1_970_000, steps)).toEqual({ unit: "s", n: 0 });
    expect(ageOfUnix(0, 29 * 86_400_000, steps)).toEqual({ unit: "d", n: 29 });
  });

  it("renders a timestamp a moment ahead as just now, and one further ahead as dated later, with its date", () => {
    const now = Date.now() / 1000;
    const { rerender } = render(<RelativeAge unixSeconds={now + 30} />);
    expect(screen.getByText("just now")).toBeInTheDocument();
    rerender(<RelativeAge unixSeconds={Date.UTC(2030, 0, 2, 12) / 1000} />);
    expect(screen.getByText(/^dated later than now: Jan 2, 2030/)).toBeInTheDocument();
  });

  // Every page writes an age the same way, in the window's language.
  it.each([
    ["en", 30, "just now"],
    ["en", 5 * 60, "5 min ago"],
    ["en", 5 * 3600, "5 h ago"],
    ["en", 6 * 86_400, "6 d ago"],
    ["es", 5 * 60, "hace 5 min"],
    ["es", 5 * 3600, "hace 5 h"],
    ["es", -7200, "con fecha posterior a ahora"],
  ])("%s: %i seconds ago reads %s", async (language, ago, text) => {
    await act(() => i18n.changeLanguage(language));
    const now = Date.UTC(2026, 11, 18, 12);
    expect(ageText(i18n.t, now / 1000 - ago, now)).toContain(text);
  });

  it("renders an unreadable timestamp as a dash", () => {
    render(<RelativeAge unixSeconds={Number.NaN} />);
    expect(screen.getByText("—")).toBeInTheDocument();
  });
});

function Boom({ when }: { when: boolean }): JSX.Element {
  if (when) throw new Error("render exploded");
  return <p>fine</p>;
}

describe("error boundaries", () => {
  // React rethrows render errors to the window in development; keep jsdom from printing them.
  const quiet = (event: ErrorEvent) => event.preventDefault();
  beforeEach(() => window.addEventListener("error", quiet));
  afterEach(() => window.removeEventListener("error", quiet));

  it("the root boundary shows the recovery page and renders again on Reload UI", async () => {
    const user = userEvent.setup();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let explode = true;
    function Flaky() {
      return <Boom when={explode} />;
    }
    render(
      <RootErrorBoundary>
        <Flaky />
      </RootErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    expect(screen.getByText(/render exploded/)).toBeInTheDocument();
    expect(error).toHaveBeenCalledWith("[korvanel] root error boundary caught:", expect.any(Error), expect.any(String));
    explode = false;
    await user.click(screen.getByRole("button", { name: "Reload UI" }));
    expect(screen.getByText("fine")).toBeInTheDocument();
  });

  it("a page boundary keeps the failure inside the page", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <div>
        <nav>sidebar</nav>
        <PageErrorBoundary name="alerts">
          <Boom when />
        </PageErrorBoundary>
      </div>,
    );
    expect(screen.getByText("sidebar")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("render exploded");
  });
});
