// End-to-end test of the dashboard, scan and alerts pages in the real program window.
//
//   node pages_e2e.mjs <path to korvanel> [folder for screenshots]
//
// Plants the EICAR test file among clean files in a temporary folder, starts a folder scan of it
// from the scan page, follows the progress card, reads the result and the stored scan, opens and
// saves its report, acknowledges the alert the scan stored and watches the sidebar's unread badge
// follow. The folder and file dialogs are the shell's own windows, which the driver cannot reach,
// so the page's channel answers those two commands with the prepared paths. With a screenshot
// folder, each page is captured in the dark and light themes at 1200 x 800 and 900 x 600.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { imageStats, runE2e, sleep } from "./driver.mjs";

const program = process.argv[2];
const shots = process.argv[3];
if (!program) {
  console.error("usage: node pages_e2e.mjs <korvanel> [screenshot folder]");
  process.exit(2);
}

const CLEAN_FILES = 1500;
// The standard anti-virus test file, written in two halves so this source is not itself a hit.
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

function prepareFolder(root) {
  const folder = path.join(root, "tmp", "scan-me");
  for (let d = 0; d < 15; d++) {
    const sub = path.join(folder, `d${d}`);
    mkdirSync(sub, { recursive: true });
    for (let f = 0; f < CLEAN_FILES / 15; f++) {
      writeFileSync(path.join(sub, `note-${f}.txt`), `clean file ${d}/${f}\n`.repeat(40));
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
  const folder = prepareFolder(harness.root);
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
        "return b ? b.textContent.slice('Alerts'.length) : null;",
    );
  const open = async (label) => {
    await session.clickText(label, "nav[aria-label=Pages] button");
    await harness.waitFor(`the ${label} page`, () => sync("return document.querySelector('main').dataset.page;"));
  };

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await harness.waitFor("the page", async () => (await sync("return document.readyState;")) === "complete");
    const gate = await harness.waitFor("the start-up gate", () =>
      sync(
        "if (document.querySelector('[role=dialog][aria-label=\"Korvanel first-run setup\"]')) return 'wizard';" +
          "if (document.querySelector('nav[aria-label=Pages]')) return 'ready'; return null;",
      ),
    );
    if (gate === "wizard") await session.clickText("Open Korvanel");
    await harness.waitFor("the dashboard", async () => ((await mainText()) ?? "").includes("On-demand malware scanner."));
    check("the dashboard opens first", true);

    // The shell's own dialogs answer with the prepared paths.
    await sync(
      "const k = window.__KORVANEL__; const real = k.invoke.bind(k); const [dir, file] = arguments;" +
        "k.invoke = (cmd, args) => cmd === 'plugin:dialog|open' ? Promise.resolve(dir)" +
        "  : cmd === 'plugin:dialog|save' ? (window.__e2eSave = args, Promise.resolve(file)) : real(cmd, args);" +
        "return null;",
      [folder, savedReport],
    );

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
    await session.clickText("Custom folder…Pick any directoryScope depends on selection");
    const finished = await harness.waitFor(
      "the scan to finish",
      async () => {
        const t = (await mainText()) ?? "";
        return !t.includes("Scan progress") && (await sync("return document.querySelector('tbody tr td') ? document.querySelector('tbody').textContent : '';")).includes(folder)
          ? t
          : null;
      },
      90_000,
    );
    const progress = await sync("return window.__e2eProgress;");
    const counts = progress.map((t) => Number((t.match(/Scanning ([\d,]+)\//) ?? [])[1]?.replace(/,/g, "") ?? NaN)).filter((n) => !Number.isNaN(n));
    check(
      "the progress card shows the count moving",
      counts.length >= 2 && new Set(counts).size >= 2,
      `${progress.length} texts, counts ${JSON.stringify(counts.slice(0, 8))}`,
    );
    check("the stored scan lists the folder", finished.includes(folder));
    const cells = await sync("return [...document.querySelector('tbody tr').cells].map(c => c.textContent);");
    check(
      "the stored scan counts every file and the threat",
      Number(cells[2].replace(/,/g, "")) >= CLEAN_FILES && Number(cells[3]) >= 1,
      JSON.stringify(cells),
    );

    await session.click(await session.find("tbody tr td"));
    const dialog = await harness.waitFor("the stored scan's dialog", () => text("[role=dialog]"));
    check("the stored scan's dialog names the EICAR file", dialog.includes("eicar.com") && /EICAR/i.test(dialog), dialog);
    await session.clickText("Close", "[role=dialog] button");

    await session.clickText("View report");
    const opened = await harness.waitFor(
      "the report file",
      () => findFiles(harness.env.HOME, (f) => /reports\/scan-\d+\.html$/.test(f))[0] ?? null,
      10_000,
    ).catch(() => null);
    const viewError = await text("tbody [role=alert]");
    check("View writes the report it opens", !!opened && !viewError, viewError ?? "no report file");

    await session.clickText("Download report");
    await harness.waitFor("the saved report", () => existsSync(savedReport), 10_000).catch(() => false);
    const saveArgs = await sync("return window.__e2eSave;");
    check("Save asks for an .html name", /^korvanel-scan-\d+\.html$/.test(saveArgs?.options?.defaultPath ?? ""), JSON.stringify(saveArgs));
    const saved = existsSync(savedReport) ? readFileSync(savedReport, "utf8") : "";
    check("Save writes the report to the chosen path", /<html/i.test(saved) && saved.includes("eicar.com"), saved.slice(0, 120));

    // A refused path shows its error beside the buttons.
    await sync(
      "const k = window.__KORVANEL__; const prev = k.invoke; k.invoke = (cmd, args) => cmd === 'plugin:dialog|save' ? Promise.resolve(arguments[0]) : prev(cmd, args); return null;",
      [path.join(harness.root, "tmp", "saved", "report.exe")],
    );
    await session.clickText("Download report");
    const refusal = await harness.waitFor("the save refusal", () => text("tbody [role=alert]"), 10_000);
    check("a refused save shows its error beside the buttons", refusal.length > 0, refusal);

    await open("Dashboard");
    const dash = await harness.waitFor("the dashboard figures", async () => {
      const t = (await mainText()) ?? "";
      return t.includes("Last 7 days") && !t.includes("Loading timeline…") ? t : null;
    });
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
      mkdirSync(shots, { recursive: true });
      for (const [width, height] of [
        [1200, 800],
        [900, 600],
      ]) {
        await session.setWindowRect({ width, height });
        await sleep(300);
        for (const theme of ["dark", "light"]) {
          await sync(
            "const t = arguments[0]; document.body.classList.remove('theme-dark','theme-light','theme-system');" +
              "document.body.classList.add('theme-' + t); document.documentElement.classList.toggle('dark', t === 'dark'); return null;",
            [theme],
          );
          for (const label of ["Dashboard", "Scan", "Alerts"]) {
            await open(label);
            await sleep(400);
            const png = await session.screenshot();
            const file = path.join(shots, `${label.toLowerCase()}-${theme}-${width}x${height}.png`);
            writeFileSync(file, png);
            const stats = imageStats(png);
            check(`${path.basename(file)} is not blank`, stats.colours > 16, `${stats.colours} colours`);
          }
        }
      }
    }
  } finally {
    await session.close();
  }
});
