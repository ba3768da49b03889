// End-to-end test of the dashboard, scan and alerts pages in the real program window.
//
//   node pages_e2e.mjs <path to korvanel> [folder for screenshots]
//
// Plants the EICAR test file among clean files in the throwaway home's Downloads folder, starts a
// quick scan (the scope that covers that folder) from the scan page, follows the progress card,
// reads the result and the stored scan, opens its report from the page and saves it, acknowledges
// the alert the scan stored and watches the sidebar's unread badge follow. The folder and save
// dialogs are the shell's own GTK windows, which the driver cannot reach, so the save goes through
// the same command the Save button sends. With a screenshot folder, each page is captured in the
// dark and light themes at 1200 x 800 and 900 x 600.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { BOTH_THEMES, checkAxe } from "./axe.mjs";
import { capturePages, passStartGate, runE2e } from "./driver.mjs";

const program = process.argv[2];
const shots = process.argv[3];
if (!program) {
  console.error("usage: node pages_e2e.mjs <korvanel> [screenshot folder]");
  process.exit(2);
}

// Enough files that the scan takes a while, so its progress card shows before its result.
const CLEAN_FILES = 20000;
const CLEAN_BYTES = 4096;
// The standard anti-virus test file, written in two halves so this source is not itself a hit.
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

function prepareFolder(home) {
  const folder = path.join(home, "Downloads");
  for (let d = 0; d < 40; d++) {
    const sub = path.join(folder, `d${d}`);
    mkdirSync(sub, { recursive: true });
    for (let f = 0; f < CLEAN_FILES / 40; f++) {
      writeFileSync(path.join(sub, `note-${f}.bin`), Buffer.alloc(CLEAN_BYTES, `clean ${d}/${f} `));
    }
  }
  writeFileSync(path.join(folder, "eicar.com"), EICAR);
  return folder;
}

function findFiles(dir, match, found = []) {
  let entries = [];
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) findFiles(full, match, found);
    else if (match(full)) found.push(full);
  }
  return found;
}

runE2e("the pages test", 150_000, async (harness, { check }) => {
  const folder = prepareFolder(harness.env.HOME);
  const savedReport = path.join(harness.root, "tmp", "saved", "scan-report.html");
  mkdirSync(path.dirname(savedReport), { recursive: true });

  const session = await harness.openSession(program);
  const { sync, async } = session;
  const text = (selector) => sync("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [selector]);
  const mainText = () => text("main");
  const waitText = (what, needle, timeoutMs) =>
    harness.waitFor(what, async () => ((await mainText()) ?? "").includes(needle), timeoutMs);
  const sidebarBadge = () =>
    sync(
      "const b = [...document.querySelectorAll('nav[aria-label=Pages] button')].find(e => e.textContent.startsWith('Alerts'));" +
        "if (!b) return null; const n = b.querySelector('[data-badge]'); return n ? n.textContent : '';",
    );
  // Sidebar labels carry the unread badge, so the button is the one whose text starts with it.
  const open = async (label) => {
    await sync(
      "const b = [...document.querySelectorAll('nav[aria-label=Pages] button')].find(e => e.textContent.startsWith(arguments[0]));" +
        "b.setAttribute('data-e2e-nav', '1'); return null;",
      [label],
    );
    await session.click(await session.find("[data-e2e-nav='1']"));
    await sync("document.querySelector(\"[data-e2e-nav='1']\").removeAttribute('data-e2e-nav'); return null;");
    await harness.waitFor(`the ${label} page`, () => sync("return document.querySelector('main').dataset.page;"));
    await session.settled();
  };

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await passStartGate(harness, session);
    // The boot-time quick scan, due 30 s after launch on a busy machine, would add a scan of its
    // own to the figures this test reads: here the only scan is the one the test starts. The
    // setting is read when that scan falls due, so switching it off now is in time.
    const quiet = await session.invoke("save_settings", { s: { boot_scan_enabled: false } });
    if (!quiet.ok) throw new Error(`switching the boot-time scan off failed: ${JSON.stringify(quiet)}`);
    await harness.waitFor("the dashboard", async () => ((await mainText()) ?? "").includes("On-demand malware scanner."));
    check("the dashboard opens first", true);

    await open("Scan");
    await waitText("the stored scans", "No scans yet.");
    check("a fresh home has no stored scans", true);

    // Every text the progress card shows, however briefly.
    await sync(
      "window.__e2eProgress = [];" +
        "new MutationObserver(() => { const c = document.querySelector('[aria-label=\"Scan progress\"]');" +
        "  if (c) { const t = c.textContent; if (window.__e2eProgress.at(-1) !== t) window.__e2eProgress.push(t); } })" +
        ".observe(document.body, { subtree: true, childList: true, characterData: true });" +
        "return null;",
    );
    await session.clickText("Quick scanDownloads, Desktop, Documents");
    // The window promises a progress card while the scan runs, then the result: the card first,
    // however briefly it shows (the observer keeps each of its texts).
    await harness.waitFor("the progress card", async () => (await sync("return window.__e2eProgress.length;")) > 0, 30_000);
    let lastSeen = "";
    const finished = await harness
      .waitFor(
        "the scan to finish",
        async () => {
          const t = (lastSeen = (await mainText()) ?? "");
          const scanning = await sync("return !!document.querySelector('[aria-label=\"Scan progress\"]');");
          const threats = await sync("return [...document.querySelectorAll('tbody tr')].some(r => r.cells.length === 6 && Number(r.cells[3].textContent) > 0);");
          return !scanning && threats ? t : null;
        },
        90_000,
      )
      .catch((error) => {
        throw new Error(`${error.message}; the page shows: ${lastSeen.slice(0, 600)}`);
      });
    check("the result shows on the scan page", finished.includes("Recent scans"));
    const cells = await sync("return [...document.querySelectorAll('tbody tr')].map(r => [...r.cells].map(c => c.textContent)).find(c => Number(c[3]) > 0);");
    const scanRow = cells;
    check(
      "the stored scan counts every file and the threat",
      Number(cells[2].replace(/,/g, "")) >= CLEAN_FILES && Number(cells[3]) >= 1,
      JSON.stringify(cells),
    );

    // The card repaints at most four times a second, so which of its figures show depends on how
    // fast the machine lists and hashes: a quick scan may end while the card still says it lists
    // the files. Whatever figures it showed follow the scan: every total is the scan's whole
    // count, and the count never goes back.
    const progress = await sync("return window.__e2eProgress;");
    const figures = progress
      .map((t) => t.match(/Scanned ([\d,]+) of ([\d,]+) files/))
      .filter(Boolean)
      .map((m) => [Number(m[1].replace(/,/g, "")), Number(m[2].replace(/,/g, ""))]);
    check("the progress card shows while the scan runs", progress.length > 0, JSON.stringify(progress.slice(0, 3)));
    check(
      "the progress card's figures follow the scan",
      figures.every(([n, total], i) => total >= CLEAN_FILES && n <= total && (i === 0 || n >= figures[i - 1][0])),
      `${progress.length} texts, figures ${JSON.stringify(figures.slice(0, 8))}, scan ${scanRow[4]}`,
    );
    await sync("const r = [...document.querySelectorAll('tbody tr')].find(r => Number(r.cells[3].textContent) > 0); r.setAttribute('data-e2e-row', '1'); return null;");
    await session.click(await session.find("tr[data-e2e-row='1'] td"));
    const dialog = await harness.waitFor("the stored scan's dialog", () => text("[role=dialog]"));
    check("the stored scan's dialog names the EICAR file", dialog.includes("eicar.com") && /EICAR/i.test(dialog), dialog);
    await checkAxe(session, check, "the stored scan's dialog", BOTH_THEMES);
    await session.clickText("Close", "[role=dialog] button");

    const scanId = Number(
      (await session.invoke("get_scan_history", { limit: 20 })).v.find((r) => r.threats_found > 0).id,
    );
    await session.click(await session.find("tr[data-e2e-row='1'] button[aria-label='View report']"));
    const opened = await harness.waitFor(
      "the report file",
      () => findFiles(harness.env.HOME, (f) => /reports\/scan-\d+\.html$/.test(f))[0] ?? null,
      10_000,
    ).catch(() => null);
    const viewError = await text("tbody [role=alert]");
    check("View writes the report it opens", !!opened && !viewError, viewError ?? "no report file");

    const saved = await session.invoke("save_report_to_file", { scanId, path: savedReport });
    const report = existsSync(savedReport) ? readFileSync(savedReport, "utf8") : "";
    check("the report saves to a chosen .html path", saved.ok && /<html/i.test(report) && report.includes("eicar.com"), JSON.stringify(saved));
    const refused = await session.invoke("save_report_to_file", { scanId, path: path.join(path.dirname(savedReport), "report.exe") });
    check("a report path with another extension is refused", !refused.ok && refused.e.includes(".html"), JSON.stringify(refused));

    await open("Dashboard");
    const dash = await harness.waitFor("the dashboard figures", async () => {
      const t = (await mainText()) ?? "";
      return t.includes("Last 7 days") && !t.includes("Loading timeline…") ? t : null;
    });
    // A recent threat's detail, then the quarantine it leads to and its delete confirmation.
    await session.clickText("Inspect", "main button");
    await harness.waitFor("the threat's detail", () => text("[role=dialog]"));
    await checkAxe(session, check, "the threat detail", BOTH_THEMES);
    await session.clickText("Quarantine", "[role=dialog] button");
    await harness.waitFor("the detail to close", async () => !(await text("[role=dialog]")), 15_000);
    await open("Quarantine");
    await harness.waitFor("the quarantined file", async () => ((await mainText()) ?? "").includes("eicar.com"), 15_000);
    await checkAxe(session, check, "the quarantine page with an entry", BOTH_THEMES);
    // At the smallest window a row names its file first and whole, the threat under it, its
    // folder cut in the middle (the whole path in the tooltip), and its actions in one menu; the
    // table fits the window.
    const [wideWidth, wideHeight] = await sync("return [outerWidth, outerHeight];");
    await session.setWindowRect({ width: 900, height: 600 });
    const narrow = await harness.waitFor("the narrow quarantine row", async () => {
      const row = await sync(
        "const r = [...document.querySelectorAll('main tbody tr')].find(e => e.textContent.includes('EICAR'));" +
          "if (!r || innerWidth > 920) return null;" +
          "const name = r.cells[0].querySelector('div.font-mono[title]');" +
          "const lines = r.cells[0].innerText.split('\\n').filter((l) => l.trim() !== '');" +
          "const menus = r.querySelectorAll('td:last-child button[aria-haspopup=menu]').length;" +
          "return { first: lines[0], second: lines[1], full: name.title, menus, nameLines: Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight))," +
          "  tableFits: r.closest('table').scrollWidth <= r.closest('table').parentElement.clientWidth };",
      );
      return row ?? null;
    });
    check(
      "at 900 x 600 a quarantine row names its file first and whole, the threat under it, and its actions in one menu",
      narrow.first === "eicar.com" && narrow.second === "EICAR-Test-File" && narrow.full.endsWith("/eicar.com") && narrow.nameLines <= 1 &&
        narrow.menus === 1 && narrow.tableFits,
      JSON.stringify(narrow),
    );
    await session.setWindowRect({ width: wideWidth, height: wideHeight });
    await sync("document.querySelector('main tbody button[aria-haspopup=menu]').click(); return true;");
    await harness.waitFor("the row's menu", () => text("main [role=menu]"));
    await session.clickText("Delete", "main [role=menuitem]");
    await harness.waitFor("the delete confirmation", () => text("[role=dialog]"));
    await checkAxe(session, check, "the delete confirmation", BOTH_THEMES);
    await session.clickText("Cancel", "[role=dialog] button");
    await harness.waitFor("the confirmation to close", async () => !(await text("[role=dialog]")), 5_000);
    await open("Dashboard");

    check("the dashboard shows the scan in the last seven days", /1 scan\b/.test(dash) && /threats? detected|threat/.test(dash), dash.slice(0, 400));

    const badge = await harness.waitFor("the unread badge", async () => (await sidebarBadge()) || null, 15_000);
    check("the sidebar shows unread alerts", /^\d+$/.test(badge), badge);

    await open("Alerts");
    await harness.waitFor("the alert list", async () => (await sync("return document.querySelectorAll('main li[data-alert-id]').length;")) > 0);
    const unread = await text("main h1 + span");
    check("the alerts page shows the unread count", /\d+ unread/.test(unread ?? ""), unread);
    const before = Number(badge);
    await session.clickText("Acknowledge");
    const after = await harness.waitFor(
      "the badge to follow",
      async () => {
        const b = await sidebarBadge();
        const n = b === "" ? 0 : Number(b);
        return n < before ? String(n) : null;
      },
      15_000,
    );
    check("acknowledging lowers the sidebar badge", Number(after) === before - 1, `${before} -> ${after}`);

    if (shots) {
      await capturePages(session, { folder: shots, labels: ["Dashboard", "Scan", "Quarantine", "Alerts"], open, check });
    }
  } finally {
    await session.close();
  }
});
