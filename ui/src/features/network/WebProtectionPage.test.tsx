import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { UrlProtectionStatus } from "../../api";
import { mockChannel, type MockChannel } from "../../test/channel";
import { wordingNotTrueHere } from "../../test/linuxWording";
import { domainPage } from "./domainPages";
import { WebProtectionPage } from "./WebProtectionPage";

const status = (over: Partial<UrlProtectionStatus> = {}): UrlProtectionStatus => ({
  enabled: false,
  blocked_domains: 3,
  last_updated: 0,
  requires_admin: false,
  ...over,
});

const names = (n: number) => Array.from({ length: n }, (_, i) => `host${String(i).padStart(4, "0")}.bad.example`);

async function renderPage(arrange: (channel: MockChannel) => void = () => undefined) {
  const channel = mockChannel().on("url_protection_status", status()).on("list_blocklist_sample", names(3));
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  render(<WebProtectionPage />);
  await screen.findByText(/^Block /);
  await screen.findByText(/^Showing|^No name to show/);
  return { channel, user };
}

describe("domain paging", () => {
  it.each([
    ["1,000 names, no search", names(1000), "", 0, 1000, 20, 50],
    ["an empty sample still has one page", [], "", 3, 0, 1, 0],
    ["a trimmed, lower-cased search leaving ten names", names(1000), "  HOST000 ", 0, 10, 1, 10],
    ["a search matching nothing", names(1000), "zzz", 2, 0, 1, 0],
    ["a page index beyond the last page is clamped", names(120), "", 9, 120, 3, 20],
    ["an uneven remainder counts as one more page", names(51), "", 0, 51, 2, 50],
  ])("%s", (_, sample, search, index, matching, pageCount, shown) => {
    const page = domainPage(sample, search, index);
    expect([page.matching, page.pageCount, page.names.length]).toEqual([matching, pageCount, shown]);
  });
});

describe("web protection page", () => {
  it.each([
    ["listening everywhere", { listening: true, url: "http://127.0.0.1:21420", problem: null }, null],
    [
      "not listening",
      { listening: false, url: "http://127.0.0.1:21420", problem: "failed to bind 127.0.0.1:21420: Permission denied (os error 13)" },
      /cannot reach Korvanel: its local API is not listening at http:\/\/127\.0\.0\.1:21420\. failed to bind 127\.0\.0\.1:21420/,
    ],
    // Another program on either address would get what the extension sends: the notice says what.
    [
      "held by another program",
      { listening: false, url: "http://127.0.0.1:21420", problem: "failed to bind 127.0.0.1:21420: Address already in use (os error 98)" },
      /^Another program holds 127\.0\.0\.1:21420, .* would hand that program its pairing token and every address it checks\. \(failed to bind/,
    ],
    [
      "held by the copy that ran before, still closing",
      { listening: false, url: "http://127.0.0.1:21420", problem: "failed to bind 127.0.0.1:21420: Address already in use (os error 98)", previous_copy_closing: true },
      /^Korvanel is still closing: the copy that ran before still holds the browser extension's address/,
    ],
    [
      "listening but not on every loopback address",
      { listening: true, url: "http://127.0.0.1:21420", problem: "failed to bind [::1]:21420: Address already in use (os error 98)" },
      /^Another program holds \[::1\]:21420, .* its pairing token and every address it checks/,
    ],
    [
      "listening while a second address failed for another reason",
      { listening: true, url: "http://127.0.0.1:21420", problem: "failed to bind [::1]:21420: Cannot assign requested address (os error 99)" },
      /may reach another program instead of Korvanel: failed to bind \[::1\]:21420/,
    ],
  ])("says when the extension's local API is %s", async (_, local_api, text) => {
    await renderPage((c) => c.on("url_protection_status", status({ local_api })));
    if (text === null) expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    else expect(screen.getByRole("alert")).toHaveTextContent(text);
  });

  it("loads the status and the sample once", async () => {
    const { channel } = await renderPage();
    expect(channel.calls("url_protection_status")).toHaveLength(1);
    expect(channel.calls("list_blocklist_sample")).toEqual([{ limit: 1000, query: null }]);
    expect(screen.getByText("host0000.bad.example")).toBeInTheDocument();
    expect(screen.getByText("Showing 1–3 of 3 names")).toBeInTheDocument();
  });

  it.each([
    ["on", status({ enabled: true }), "Active", "Disable", "Web protection is on"],
    ["off without rights", status({ requires_admin: true }), "Asks for a password", "Enable", "Web protection is off"],
    ["off", status(), "Inactive", "Enable", "Web protection is off"],
  ])("when %s shows its pill and switch", async (_, answer, pill, button, heading) => {
    await renderPage((c) => c.on("url_protection_status", answer));
    expect(await screen.findByText(pill)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: button })).toBeInTheDocument();
    expect(screen.getByText(heading)).toBeInTheDocument();
  });

  it("says what the hosts file blocks and what it cannot, each count as measured", async () => {
    await renderPage((c) =>
      c.on("url_protection_status", status({ enabled: true, blocked_domains: 603, list_names: 603, list_addresses: 992 })).on("list_blocklist_sample", names(603)),
    );
    expect(screen.getByText("Block 603 known malicious domains at the system resolver level.")).toBeInTheDocument();
    expect(
      screen.getByText("The list holds 1,595 entries: the hosts file can block its 603 host names, not its 992 bare addresses, which only a URL test finds."),
    ).toBeInTheDocument();
    expect(screen.getByText("Blocked domains", { selector: "p" }).nextSibling).toHaveTextContent(/^603$/);
    expect(screen.getByText("Listed addresses").nextSibling).toHaveTextContent(/^992$/);
    // The page holds 50 of them; the text says which.
    expect(screen.getByText("Showing 1–50 of 603 names")).toBeInTheDocument();
    // No figure the program does not measure.
    expect(screen.queryByText("Threats blocked today")).toBeNull();
    expect(screen.queryByText("Coming soon")).toBeNull();
    expect(screen.queryByText(/~/)).toBeNull();
  });

  it("counts nothing as blocked while off, and says what turning it on would block", async () => {
    await renderPage((c) => c.on("url_protection_status", status({ blocked_domains: 603, list_names: 603, list_addresses: 992 })));
    const off = screen.getByText("Blocked domains", { selector: "p" });
    expect(off.nextSibling).toHaveTextContent(/^0$/);
    expect(off.parentElement).toHaveTextContent("603 once turned on");
  });

  it.each([
    [0, "—"],
    // The one form of a date with its clock, as on every other page.
    [1_700_000_000, "Nov 14, 2023, 22:13"],
  ])("shows last_updated %i as %s", async (lastUpdated, shown) => {
    await renderPage((c) => c.on("url_protection_status", status({ last_updated: lastUpdated })));
    expect(screen.getByText("Last updated").nextSibling).toHaveTextContent(shown);
  });

  it.each([
    "authentication was cancelled — /etc/hosts is unchanged",
    "not authorised to change /etc/hosts (Error executing command as another user: Not authorized)",
    "pkexec was not found: install polkit's pkexec (Debian package pkexec) so Korvanel can ask for the right to change /etc/hosts",
  ])("shows the refusal %s with the authentication steps", async (refusal) => {
    const { user } = await renderPage((c) => c.on("url_protection_status", status({ requires_admin: true })).fail("enable_url_protection", refusal));
    await user.click(screen.getByRole("button", { name: "Enable" }));
    const box = await screen.findByRole("alert");
    expect(box).toHaveTextContent(refusal);
    expect(within(box).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Choose Enable again; your system shows an authentication prompt for Korvanel's hosts helper.",
      "Enter your password (or root's, if your account may not use sudo), then confirm.",
      "If no prompt appears, install polkit with pkexec and use a desktop session that runs an authentication agent.",
    ]);
    expect(screen.getByRole("button", { name: "Enable" })).toBeEnabled();
  });

  it("explains the change of /etc/hosts in this system's own terms", async () => {
    await renderPage();
    const page = document.body.textContent ?? "";
    expect(page).toContain("/etc/hosts");
    expect(wordingNotTrueHere(page)).toBeNull();
    expect(screen.getByText(/rewrites \/etc\/hosts/)).toHaveTextContent("authentication prompt");
  });

  it("shows other switch failures without the steps", async () => {
    const { user } = await renderPage((c) => c.fail("enable_url_protection", "read /etc/hosts"));
    await user.click(screen.getByRole("button", { name: "Enable" }));
    const box = await screen.findByRole("alert");
    expect(box).toHaveTextContent("read /etc/hosts");
    expect(within(box).queryByRole("listitem")).toBeNull();
  });

  it("takes the enable answer as the status and reloads it after disabling", async () => {
    let enabled = false;
    const { channel, user } = await renderPage((c) =>
      c
        .on("url_protection_status", () => status({ enabled }))
        .on("enable_url_protection", () => ((enabled = true), status({ enabled: true, blocked_domains: 7 })))
        .on("disable_url_protection", () => ((enabled = false), null)),
    );
    await user.click(screen.getByRole("button", { name: "Enable" }));
    expect(await screen.findByText("Web protection is on")).toBeInTheDocument();
    expect(screen.getByText("Active")).toBeInTheDocument();
    expect(channel.calls("url_protection_status")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Disable" }));
    expect(await screen.findByText("Web protection is off")).toBeInTheDocument();
    expect(channel.calls("url_protection_status")).toHaveLength(2);
  });

  it("labels the switch while it works and blocks a second click", async () => {
    let release: (s: UrlProtectionStatus) => void = () => undefined;
    const { channel, user } = await renderPage((c) => c.on("enable_url_protection", () => new Promise((r) => (release = r))));
    await user.click(screen.getByRole("button", { name: "Enable" }));
    const button = screen.getByRole("button", { name: "Enabling…" });
    expect(button).toBeDisabled();
    await user.click(button);
    expect(channel.calls("enable_url_protection")).toHaveLength(1);
    release(status({ enabled: true }));
    expect(await screen.findByRole("button", { name: "Disable" })).toBeEnabled();
  });

  // A status that could not be read may be a block still in /etc/hosts: the page shows the error it
  // got, never "0 domains blocked", "Inactive" and an Enable button.
  it("shows a failing status load as its error instead of an inactive state", async () => {
    mockChannel().fail("url_protection_status", "hosts: status failed").on("list_blocklist_sample", []);
    render(<WebProtectionPage />);
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "The state of web protection could not be read: hosts: status failed",
    );
    expect(screen.queryByText("Inactive")).toBeNull();
    expect(screen.queryByText("0")).toBeNull();
    expect(screen.getByText("Web protection state unknown")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Enable" })).toBeDisabled();
  });

  it("leaves the list empty when the sample cannot be loaded", async () => {
    await renderPage((c) => c.fail("list_blocklist_sample", "no list"));
    expect(screen.getByText("No domains match.")).toBeInTheDocument();
    expect(screen.getByText("No name to show")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    [true, "Blocked — evil.example/x is in the malicious-URL list."],
    [false, "Not in blocklist — evil.example/x"],
  ])("tests a trimmed URL by Enter (blocked %s)", async (blocked, text) => {
    const { channel, user } = await renderPage((c) => c.on("check_url", blocked));
    await user.type(screen.getByRole("textbox", { name: "Test a URL" }), "  evil.example/x {Enter}");
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(channel.calls("check_url")).toEqual([{ url: "evil.example/x" }]);
  });

  it("clears the previous result on a blank test and asks nothing", async () => {
    const { channel, user } = await renderPage((c) => c.on("check_url", true));
    const input = screen.getByRole("textbox", { name: "Test a URL" });
    await user.type(input, "a.example");
    await user.click(screen.getByRole("button", { name: "Check" }));
    await screen.findByText(/^Blocked —/);
    await user.clear(input);
    await user.type(input, "   ");
    await user.click(screen.getByRole("button", { name: "Check" }));
    expect(screen.queryByText(/^Blocked —/)).toBeNull();
    expect(channel.calls("check_url")).toHaveLength(1);
  });

  it("says when the names shown come from the first part of a longer list", async () => {
    const { user } = await renderPage((c) =>
      c.on("url_protection_status", status({ list_names: 2910, list_addresses: 0 })).on("list_blocklist_sample", names(1000)),
    );
    expect(screen.getByText("Showing 1–50 of the first 1,000 of 2,910 names")).toBeInTheDocument();
    await user.type(screen.getByRole("searchbox", { name: "Search…" }), "host001");
    expect(screen.getByText("Showing 1–10 of 10 matching names among the first 1,000 of 2,910")).toBeInTheDocument();
  });

  it("shows a test failure under the field", async () => {
    const { user } = await renderPage((c) => c.fail("check_url", "invalid args: url"));
    await user.type(screen.getByRole("textbox", { name: "Test a URL" }), "x{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("invalid args: url");
  });

  it("pages through the sample and a search goes back to the first page", async () => {
    const { user } = await renderPage((c) => c.on("url_protection_status", status({ list_names: 1000, list_addresses: 0 })).on("list_blocklist_sample", names(1000)));
    expect(screen.getByText("Page 1 / 20")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Prev" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Next" }));
    expect(screen.getByText("Page 2 / 20")).toBeInTheDocument();
    expect(screen.getByText("Showing 51–100 of 1,000 names")).toBeInTheDocument();
    expect(screen.getByText("host0050.bad.example")).toBeInTheDocument();

    await user.type(screen.getByRole("searchbox", { name: "Search…" }), "HOST000");
    expect(screen.getByText("Showing 1–10 of 10 matching names")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    expect(screen.getByText("host0009.bad.example")).toBeInTheDocument();

    await user.clear(screen.getByRole("searchbox", { name: "Search…" }));
    expect(screen.getByText("Page 1 / 20")).toBeInTheDocument();
    await user.type(screen.getByRole("searchbox", { name: "Search…" }), "nothing");
    expect(screen.getByText("No domains match.")).toBeInTheDocument();
  });

  it("renders the explanation's code elements as elements", async () => {
    await renderPage();
    expect(screen.getAllByText("/etc/hosts", { selector: "code" })).toHaveLength(2);
    expect(screen.getByText("# === KORVANEL BEGIN ===", { selector: "code" })).toBeInTheDocument();
  });
});
