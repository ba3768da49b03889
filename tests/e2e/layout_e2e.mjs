// End-to-end test of what a narrow window (900 x 600) lays out around long paths, in the real
// program window.
//
//   node layout_e2e.mjs <path to korvanel>
//
// Plants the EICAR test file under two names deep inside Downloads, and files too large to scan
// beside many small ones in a second folder. A scan of that folder, cancelled part way when it is
// not done at once, leaves a stored scan with marks; a scan of Downloads leaves the two threats.
// The window speaks Spanish, whose texts run longest. At 900 x 600: the wizard's last step, with its
// note on folders not there yet, shows its last button whole, focus ring and all; the history
// row's marks sit under its path and stay inside its cell, off the file count, and the path keeps
// room; the dashboard's recent threats show each path cut to its box with the file's name at its
// end; three files written into a watched folder at once raise one summary banner, which leaves
// the sidebar free and stands above the page, which starts below it, its list open too; its
// "Quarantine all" moves each file and says so; the Empty-quarantine button beneath takes a real
// click, and while its question is open no banner shows. Every page, with this data, passes
// axe-core in both themes.
import { closeSync, mkdirSync, openSync, ftruncateSync, writeFileSync } from "node:fs";
import path from "node:path";

import { BOTH_THEMES, checkAxe } from "./axe.mjs";
import { runE2e } from "./driver.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: node layout_e2e.mjs <korvanel>");
  process.exit(2);
}

// The program and its web view take the system's language from these, as a user's session gives
// them; the harness hands them on.
Object.assign(process.env, { LANG: "es_ES.UTF-8", LANGUAGE: "es", LC_ALL: "es_ES.UTF-8" });

// The standard anti-virus test file, written in two halves so this source is not itself a hit.
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Larger than the largest file a scan reads; sparse, so it costs no disk.
const TOO_LARGE = 300 * 1024 * 1024;

function plant(home) {
  const deep = path.join(home, "Downloads", "unpacked-samples-from-the-mail-attachment", "second-level-folder-for-this-test");
  mkdirSync(deep, { recursive: true });
  writeFileSync(path.join(deep, "eicar.com"), EICAR);
  writeFileSync(path.join(deep, "eicar.txt"), EICAR);
  const mixed = path.join(home, "s");
  for (let d = 0; d < 20; d++) {
    const sub = path.join(mixed, `d${d}`);
    mkdirSync(sub, { recursive: true });
    for (let f = 0; f < 500; f++) writeFileSync(path.join(sub, `note-${f}.txt`), `clean note ${d}/${f}\n`.repeat(50));
  }
  for (let i = 0; i < 5; i++) {
    const fd = openSync(path.join(mixed, `disk-${i}.img`), "w");
    ftruncateSync(fd, TOO_LARGE);
    closeSync(fd);
  }
  return { downloads: path.join(home, "Downloads"), mixed };
}

runE2e("the layout test", 200_000, async (harness, { check }) => {
  const folders = plant(harness.env.HOME);
  const session = await harness.openSession(program);
  const { sync } = session;
  const history = async () => {
    const answer = await session.invoke("get_scan_history", { limit: 20 });
    return answer.ok ? answer.v : [];
  };
  const scanned = async (count) => harness.waitFor(`${count} stored scans`, async () => (await history()).length >= count, 90_000);
  const open = async (id) => {
    await sync("document.querySelector(`nav button[data-page=${arguments[0]}]`).click(); return null;", [id]);
    await harness.waitFor(`the ${id} page`, async () => (await sync("return document.querySelector('main').dataset.page;")) === id);
    await session.settled();
  };

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await harness.waitFor("the page", async () => (await sync("return document.readyState;")) === "complete");
    const wizard = "[role=dialog][aria-label='Configuración inicial de Korvanel']";
    await harness.waitFor("the wizard", () => sync("return !!document.querySelector(arguments[0]);", [wizard]));
    await session.setWindowRect({ width: 900, height: 600 });
    await harness.waitFor("a 900 x 600 window", async () => Math.abs((await sync("return innerWidth;")) - 900) < 40, 5_000).catch(() => null);
    // The footer's last button leads on; the fifth step's is the one that opens the window.
    const onward = () =>
      sync(
        "const b = [...document.querySelector(arguments[0]).querySelectorAll('.justify-between button')].at(-1);" +
          "b.setAttribute('data-e2e-onward', '1'); return b.textContent;",
        [wizard],
      );
    const wizardText = () => sync("const w = document.querySelector(arguments[0]); return w ? w.textContent : null;", [wizard]);
    for (let step = 1; step < 5; step++) {
      await onward();
      const before = await wizardText();
      await session.click(await session.find("[data-e2e-onward='1']"));
      await harness.waitFor(`the wizard's step ${step + 1}`, async () => (await wizardText()) !== before);
    }
    await harness.waitFor("the note on missing folders", () => sync("return document.querySelector(arguments[0]).textContent.includes('Aún no existe');", [wizard]));
    const last = await onward();
    await sync("document.querySelector(\"[data-e2e-onward='1']\").focus(); return null;");
    const room = await sync(
      "const b = document.querySelector(\"[data-e2e-onward='1']\").getBoundingClientRect(); return { bottom: b.bottom, right: b.right, height: innerHeight, width: innerWidth };",
    );
    // The focus ring draws 2 px outside the button, and an edge flush with the window reads as cut.
    check(`the wizard's "${last}" shows whole at 900 x 600`, room.bottom <= room.height - 4 && room.right <= room.width - 4, JSON.stringify(room));
    await session.click(await session.find("[data-e2e-onward='1']"));
    await harness.waitFor("the window after the wizard", () => sync("return !document.querySelector(arguments[0]) && !!document.querySelector('main');", [wizard]), 30_000);
    await session.invoke("save_settings", { s: { boot_scan_enabled: false } });
    // The real-time watcher would add a scan row of its own for each planted copy.
    await session.invoke("save_settings", { s: { realtime_enabled: false } });
    const before = (await history()).length;

    // The scan's own events tell when it has got past its listing: it is cancelled there, part
    // way, unless it is done by then.
    await session.async(
      "const done = arguments[arguments.length - 1]; const k = window.__KORVANEL__; window.__e2eScan = { reading: false, done: false };" +
        "Promise.all([k.listen('scan-progress', e => { if (e.payload.files_scanned > 0) window.__e2eScan.reading = true; })," +
        "  k.listen('scan-complete', () => { window.__e2eScan.done = true; })]).then(() => done(true), e => done(String(e)));",
    );
    const started = await session.invoke("start_scan", { path: folders.mixed });
    if (!started.ok) throw new Error(`start_scan failed: ${JSON.stringify(started)}`);
    await harness.waitFor("the scan to read files", async () => {
      const scan = await sync("return window.__e2eScan;");
      return scan.reading || scan.done;
    }, 60_000);
    await session.invoke("cancel_scan");
    await scanned(before + 1);
    const second = await session.invoke("start_scan", { path: folders.downloads });
    if (!second.ok) throw new Error(`start_scan failed: ${JSON.stringify(second)}`);
    await scanned(before + 2);

    await session.setWindowRect({ width: 900, height: 600 });
    await harness.waitFor("a 900 x 600 window", async () => {
      const [w] = await sync("return [innerWidth, innerHeight];");
      return Math.abs(w - 900) < 40;
    }, 5_000).catch(() => null);

    await open("dashboard");
    await open("scan");
    const row = await harness.waitFor("the mixed folder's row", () =>
      sync(
        "const rect = e => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; };" +
          "const tr = [...document.querySelectorAll('main tbody tr')].find(r => r.cells.length === 6 && (r.cells[1].querySelector('[title]')?.title ?? '').endsWith(arguments[0]));" +
          "if (!tr) return null; const cell = tr.cells[1]; const pathBox = cell.querySelector('[title]');" +
          "const marks = [...cell.querySelectorAll('span')].filter(s => !s.querySelector('span'));" +
          "return { cell: rect(cell), files: rect(tr.cells[2]), path: rect(pathBox), marks: marks.map(m => ({ text: m.textContent, ...rect(m) })) };",
        ["/s"],
      ),
    );
    check("the row carries its marks", row.marks.length >= 1, JSON.stringify(row.marks.map((m) => m.text)));
    check("the path keeps room beside nothing", row.path.width >= 40, JSON.stringify(row.path));
    for (const mark of row.marks) {
      check(`"${mark.text}" sits under the path`, mark.top >= row.path.bottom - 0.5, JSON.stringify({ mark, path: row.path }));
      check(
        `"${mark.text}" stays inside its cell, off the file count`,
        mark.right <= row.cell.right + 0.5 && mark.right <= row.files.left + 0.5,
        JSON.stringify({ mark, cell: row.cell, files: row.files }),
      );
    }

    await open("dashboard");
    const shown = await harness.waitFor("the recent threats", async () => {
      const paths = await sync(
        "return [...document.querySelectorAll('main li [title]')].filter(e => e.title.includes('eicar.'))" +
          // Neither the text nor the box it sits in may run past its edge (and be clipped there).
          ".map(e => ({ title: e.title, text: e.textContent, fits: [e, e.parentElement].every(x => x.scrollWidth <= x.clientWidth + 1) }));",
      );
      return paths.length >= 2 ? paths : null;
    });
    for (const item of shown) {
      const name = path.basename(item.title);
      check(`the recent threat ${name} shows its name at the end of its path`, item.text.endsWith(name), item.text);
      check(`the recent threat ${name} fits its box`, item.fits, item.text);
    }

    // The keys that scroll a page move the page area, never the window's frame: with the focus
    // on nothing in particular, PageDown and End on the taller-than-the-window dashboard leave the
    // sidebar where it is and no blank band below.
    await sync("document.activeElement?.blur(); document.querySelector('main').scrollTop = 0; return null;");
    const frame = "const m = document.querySelector('main'), n = document.querySelector('nav[aria-label=Páginas], nav[aria-label=Pages]');" +
      "return { doc: document.scrollingElement.scrollTop, x: window.scrollX, y: window.scrollY, nav: n.getBoundingClientRect().top, " +
      "main: m.scrollTop, room: m.scrollHeight - m.clientHeight, body: document.documentElement.scrollHeight, height: innerHeight };";
    for (const [name, key] of [["PageDown", "\uE00F"], ["End", "\uE010"]]) {
      await session.keys([key]);
      const after = await harness
        .waitFor(`the page area to take ${name}`, async () => {
          const state = await sync(frame);
          return state.room <= 0 || state.main > 0 ? state : null;
        }, 5_000)
        .catch(() => sync(frame));
      check(`${name} leaves the window's frame where it is`, after.doc === 0 && after.y === 0 && after.x === 0 && after.nav === 0, JSON.stringify(after));
      check(`${name} scrolls the page area`, after.room > 0 && after.main > 0, JSON.stringify(after));
      check(`the document is no taller than the window after ${name}`, after.body <= after.height, JSON.stringify(after));
      await sync("document.querySelector('main').scrollTop = 0; document.activeElement?.blur(); return null;");
    }

    for (const id of await sync("return [...document.querySelectorAll('nav button[data-page]')].map(b => b.dataset.page);")) {
      await open(id);
      await session.settled();
      await checkAxe(session, check, `the ${id} page with data`, BOTH_THEMES);
    }

    await session.invoke("save_settings", { s: { realtime_enabled: true } });
    await harness.waitFor("the watcher", async () => {
      const status = await session.invoke("realtime_status");
      return status.ok && status.v.enabled && status.v.folders_watched.length > 0;
    }, 20_000);
    for (let i = 0; i < 3; i++) writeFileSync(path.join(folders.downloads, `burst-${i}.com`), EICAR);
    const stack = await harness.waitFor("one summary banner", () =>
      sync(
        "const s = document.querySelector('[data-banner-stack]'); if (!s) return null;" +
          "const alerts = [...s.querySelectorAll('[role=alert]')].map(a => a.textContent);" +
          "return alerts.some(a => a.includes('3 amenazas encontradas')) ? { alerts, left: s.getBoundingClientRect().left," +
          "  nav: document.querySelector('nav').getBoundingClientRect().right } : null;",
      ),
      30_000,
    );
    check("three detections at once show as one banner", stack.alerts.length === 1, JSON.stringify(stack.alerts));
    check("the banner leaves the sidebar free", stack.left >= stack.nav - 0.5, JSON.stringify(stack));
    await checkAxe(session, check, "the summary banner", BOTH_THEMES);

    // A fresh burst (a banner that asks nothing goes after 30 s), left on disk.
    await session.invoke("save_settings", { s: { auto_quarantine_policy: "off", auto_quarantine_high: false } });
    for (let i = 0; i < 3; i++) writeFileSync(path.join(folders.downloads, `again-${i}.com`), EICAR);
    await harness.waitFor("the summary of files still on disk", () =>
      sync("const s = document.querySelector('[data-banner-stack]'); return !!s && s.textContent.includes('en el disco');"),
    30_000);
    const flow = () =>
      sync(
        "const s = document.querySelector('[data-banner-stack]').getBoundingClientRect();" +
          "const m = document.querySelector('main').getBoundingClientRect(); return { stack: s.bottom, main: m.top, height: innerHeight };",
      );
    const closed = await flow();
    check("the page starts below the banners", closed.main >= closed.stack - 0.5, JSON.stringify(closed));
    await session.clickText("Revisar", "[data-banner-stack] button");
    const listed = await flow();
    check("the open list keeps to its share of the window, the page below it", listed.stack <= listed.height / 2 && listed.main >= listed.stack - 0.5, JSON.stringify(listed));
    await session.clickText("Poner todo en cuarentena", "[data-banner-stack] button");
    const outcome = await harness.waitFor("each file's outcome", () =>
      sync(
        "const l = document.querySelector('[data-banner-stack] ul[role=status]'); if (!l) return null;" +
          "const items = [...l.querySelectorAll('li')].map(li => li.textContent); return items.length >= 3 ? items : null;",
      ),
    20_000);
    check("Quarantine all moves every file still on disk", outcome.every((t) => t.endsWith("En cuarentena")), JSON.stringify(outcome));
    // A banner with its whole time before it, so the one that comes back after the question is
    // not one whose 30 s ran out while this test waited on a loaded machine.
    writeFileSync(path.join(folders.downloads, "fresh.com"), EICAR);
    await harness.waitFor("a fresh banner", () =>
      sync("const s = document.querySelector('[data-banner-stack]'); return !!s && s.textContent.includes('fresh.com');"),
    30_000);
    await open("quarantine");
    // The page draws its button once it has read the list.
    await harness.waitFor("the Empty-quarantine button", () =>
      sync("return [...document.querySelectorAll('main button')].some(b => b.textContent.trim() === 'Vaciar la cuarentena' && !b.disabled);"),
    20_000);
    // The driver refuses a click on a button that anything lies over.
    await session.clickText("Vaciar la cuarentena", "main button");
    await harness.waitFor("the Empty-quarantine question", () => sync("return !!document.querySelector('[role=dialog]');"));
    const asked = await sync(
      "const d = document.querySelector('[role=dialog]'); const b = [...d.querySelectorAll('button')].at(-1).getBoundingClientRect();" +
        "const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);" +
        "return { banners: !!document.querySelector('[data-banner-stack]'), topmost: !!top && d.contains(top) };",
    );
    check("no banner shows while the question is open", !asked.banners, JSON.stringify(asked));
    check("nothing lies over the question's buttons", asked.topmost, JSON.stringify(asked));
    await session.clickText("Cancelar", "[role=dialog] button");
    await harness.waitFor("the banners back once the question is closed", () => sync("return !!document.querySelector('[data-banner-stack]');"), 5_000);

    // Each detection is a row of its own, marked as real-time protection's and kept apart from the
    // scans: the history's default view and the last scan are the scans that were started.
    const realtimeRows = await harness.waitFor("the real-time rows", async () => {
      const answer = await session.invoke("get_scan_history", { limit: 50, origin: "realtime" });
      return answer.ok && answer.v.length >= 6 ? answer.v : null;
    }, 10_000);
    check("real-time detections are stored as such", realtimeRows.every((r) => r.origin === "realtime" && r.files_scanned === 1), JSON.stringify(realtimeRows.slice(0, 2)));
    const scans = await session.invoke("get_scan_history", { limit: 50, origin: "scan" });
    check("the scans started are the two this test ran", scans.ok && scans.v.length === before + 2 && scans.v.every((r) => r.origin === "scan"), JSON.stringify(scans));
  } finally {
    await session.close();
  }
});
