// Takes true screenshots of the whole window, for people to look at; not a test, and not run by
// ctest.
//
//   node tests/e2e/shoot_all.mjs <path to korvanel> <folder> [--lang=en,es] [--data=empty,data]
//        [--only=dashboard,wizard,history-dialog,…]
//
// For each language it starts the program in a throwaway home (HOME, XDG_* and TMPDIR in a fresh
// temporary folder, loopback only, as the window tests do) whose system language is that one, and
// shoots, in the dark and light themes at 1280 x 800 and 900 x 600:
// - with no data: the first-run wizard's five steps, then every page, the command palette, the
//   shortcuts help and a focused text field;
// - with data: after a quick scan cancelled part way, the scan and dashboard pages; after a quick
//   scan that finds the EICAR test file planted in Downloads and Desktop, the scan page with its
//   result, the threat dialog, and, once one threat is quarantined from that dialog, every page,
//   the stored scan's dialog, the history with its real-time rows, the palette, the shortcuts help
//   and a focused text field; then, with auto-quarantine off, a burst of real-time detections in
//   Downloads: the summary banner above the dashboard, its list open above the quarantine page,
//   and the Empty-quarantine question, which no banner covers.
// --only keeps the states whose names start with one of the given words (the scans still run).
// A page longer than the window is shot once per screenful (<state>-part2, -part3, …).
// Pictures go to <folder>/<data>/<state>-<data>-<language>-<theme>-<width>x<height>.png; a blank
// capture is reported and the script exits non-zero. The folder should be outside the checkout.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { imageStats, KEY, sleep, startHarness } from "./driver.mjs";

const [program, outRoot] = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const option = (name, fallback) => {
  const given = process.argv.find((a) => a.startsWith(`--${name}=`));
  return given ? given.slice(name.length + 3).split(",") : fallback;
};
const LANGS = option("lang", ["en", "es"]);
const DATA = option("data", ["empty", "data"]);
const ONLY = option("only", null);
const wanted = (state) => !ONLY || ONLY.some((word) => state.startsWith(word));
if (!program || !outRoot) {
  console.error("usage: node shoot_all.mjs <korvanel> <folder> [--lang=en,es] [--data=empty,data]");
  process.exit(2);
}

const SIZES = [
  [900, 600],
  [1280, 800],
];
const THEMES = ["dark", "light"];
// Screenfuls shot of a long page.
const MAX_PARTS = 5;
// Sidebar order.
const PAGES = ["dashboard", "scan", "investigator", "system", "quarantine", "alerts", "network", "exclusions", "settings", "schedule", "about"];
// The few texts the script clicks by, per language.
const TEXT = {
  en: { wizard: "Korvanel first-run setup", quarantine: "Quarantine", review: "Review", empty: "Empty quarantine", locale: "en_US.UTF-8" },
  es: { wizard: "Configuración inicial de Korvanel", quarantine: "Poner en cuarentena", review: "Revisar", empty: "Vaciar la cuarentena", locale: "es_ES.UTF-8" },
};
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

let blanks = 0;
let taken = 0;

function plant(home) {
  // Enough clean files that a quick scan lasts long enough to be cancelled.
  for (let d = 0; d < 100; d++) {
    const sub = path.join(home, "Documents", "archive", `d${d}`);
    mkdirSync(sub, { recursive: true });
    for (let f = 0; f < 600; f++) writeFileSync(path.join(sub, `note-${f}.txt`), `clean note ${d}/${f}\n`.repeat(200));
  }
  mkdirSync(path.join(home, "Downloads"), { recursive: true });
  mkdirSync(path.join(home, "Desktop"), { recursive: true });
  writeFileSync(path.join(home, "Downloads", "eicar.com"), EICAR);
  writeFileSync(path.join(home, "Desktop", "invoice-2026-final-version-for-accounting.pdf.exe"), EICAR);
}

async function shootLanguage(lang) {
  const deadline = Date.now() + 30 * 60_000;
  const saved = { LANG: process.env.LANG, LANGUAGE: process.env.LANGUAGE, LC_ALL: process.env.LC_ALL };
  // The program and its web view take the system's language from these, as a user's session gives
  // them.
  process.env.LANG = TEXT[lang].locale;
  process.env.LANGUAGE = lang;
  process.env.LC_ALL = TEXT[lang].locale;
  const harness = await startHarness({ deadline });
  Object.assign(process.env, saved);
  const session = await harness.openSession(program);
  const { sync } = session;
  const mainText = () => sync("const m = document.querySelector('main'); return m ? m.textContent : '';");
  const dialogOpen = () => sync("return !!document.querySelector('[role=dialog]');");

  const setSize = async ([width, height]) => {
    await session.setWindowRect({ width, height });
    await harness.waitFor(`a ${width} x ${height} window`, async () => {
      const [w, h] = await sync("return [innerWidth, innerHeight];");
      return Math.abs(w - width) < 40 && Math.abs(h - height) < 80;
    }, 5_000).catch(() => null);
    await sleep(300);
  };
  const setTheme = async (theme) => {
    // The settings page shows the stored theme, so the settings hold the one shown.
    await session.invoke("save_settings", { s: { theme } });
    await sync(
      "const t = arguments[0]; document.body.classList.remove('theme-dark','theme-light','theme-system');" +
        "document.body.classList.add('theme-' + t); document.documentElement.classList.toggle('dark', t === 'dark'); return null;",
      [theme],
    );
  };
  const save = async (data, state, theme, [width, height]) => {
    await sleep(400);
    const png = await session.screenshot();
    const folder = path.join(outRoot, data);
    mkdirSync(folder, { recursive: true });
    const file = path.join(folder, `${state}-${data}-${lang}-${theme}-${width}x${height}.png`);
    writeFileSync(file, png);
    taken++;
    const { colours } = imageStats(png);
    if (colours <= 16) {
      blanks++;
      console.log(`blank: ${file} (${colours} colours)`);
    }
  };
  // Shoots `states` ([name, bring up, put away]) in every size and theme.
  const shootAll = async (data, states) => {
    for (const size of SIZES) {
      await setSize(size);
      for (const theme of THEMES) {
        await setTheme(theme);
        for (const [name, bringUp, putAway, scrolls] of states) {
          if (!wanted(name)) continue;
          await bringUp();
          await save(data, name, theme, size);
          // A page longer than the window is shot screenful by screenful, as a user scrolls it.
          for (let part = 2; scrolls && part <= MAX_PARTS; part++) {
            const moved = await sync(
              "const m = document.querySelector('main'); const before = m.scrollTop;" +
                "m.scrollTop = before + m.clientHeight - 48; return m.scrollTop > before;",
            );
            if (!moved) break;
            await save(data, `${name}-part${part}`, theme, size);
          }
          if (putAway) await putAway();
        }
      }
    }
  };

  const openPage = async (id) => {
    await sync("const b = document.querySelectorAll('nav button')[arguments[0]]; b.click(); return null;", [PAGES.indexOf(id)]);
    await harness.waitFor(`the ${id} page`, async () => {
      const [page, busy] = await sync(
        "const m = document.querySelector('main');" +
          "return [m && m.dataset.page, !!(m && m.querySelector('[aria-busy=true], [data-loading]'))];",
      );
      return page === id && !busy;
    });
    await sync("window.scrollTo(0, 0); const m = document.querySelector('main'); if (m) m.scrollTop = 0; return null;");
  };
  const closeDialogs = async () => {
    for (let i = 0; i < 3 && (await dialogOpen()); i++) {
      await session.keys([KEY.ESCAPE]);
      await sleep(200);
    }
  };
  const openPalette = async () => {
    await session.keys([KEY.CONTROL, "k"]);
    await harness.waitFor("the palette", () => sync("return !!document.querySelector('[role=dialog] [role=combobox]');"));
  };
  const openHelp = async () => {
    await sync("document.querySelector('main').focus(); return null;");
    await session.keys(["?"]);
    await harness.waitFor("the shortcuts help", dialogOpen);
  };
  const pageStates = () => [
    ...PAGES.map((id) => [id, () => openPage(id), null, true]),
    ["palette", async () => { await openPage("dashboard"); await openPalette(); }, closeDialogs],
    ["shortcuts-help", async () => { await openPage("dashboard"); await openHelp(); }, closeDialogs],
    // A text field with the keyboard's focus, to see its ring.
    ["field-focus", async () => {
      await openPage("exclusions");
      await sync("document.querySelector('main input[type=text]').focus(); return null;");
    }, null],
  ];

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await harness.waitFor("the page", async () => (await sync("return document.readyState;")) === "complete");
    const wizard = `[role=dialog][aria-label="${TEXT[lang].wizard}"]`;
    const gate = await harness.waitFor("the start-up gate", () =>
      sync("if (document.querySelector(arguments[0])) return 'wizard'; if (document.querySelector('nav')) return 'ready'; return null;", [wizard]),
    );
    if (gate !== "wizard") throw new Error(`a fresh home did not open the wizard in ${lang}`);
    // The boot-time quick scan would put a scan into the empty window.
    await session.invoke("save_settings", { s: { boot_scan_enabled: false } });
    const wizardButton = (last) =>
      sync(
        "const d = document.querySelector(arguments[0]); const b = [...d.querySelectorAll('button')];" +
          "const f = b.filter(e => e.closest('.justify-between')); (arguments[1] ? f.at(-1) : f[0]).click(); return null;",
        [wizard, last],
      );

    if (DATA.includes("empty")) {
      // Each step in every size and theme, then on to the next.
      for (let step = 1; step <= 5; step++) {
        await shootAll("empty", [[`wizard-${step}`, async () => {}]]);
        if (step < 5) {
          await wizardButton(true);
          await sleep(300);
        }
      }
    } else {
      for (let step = 1; step < 5; step++) await wizardButton(true);
    }
    await wizardButton(true);
    await harness.waitFor("the window after the wizard", async () =>
      (await sync("return !document.querySelector(arguments[0]) && !!document.querySelector('main');", [wizard])),
    30_000);
    await session.invoke("save_settings", { s: { boot_scan_enabled: false } });

    if (DATA.includes("empty")) await shootAll("empty", pageStates());

    if (DATA.includes("data")) {
      plant(harness.env.HOME);
      const quick = () => sync("document.querySelector('main .grid button').click(); return null;");
      const progressShown = () => sync("return !!document.querySelector('main section[role=status] button');");
      const resultShown = () => sync("return !document.querySelector('main section[role=status] button') && !!document.querySelector('main section[aria-label]:not([role])');");

      // A quick scan cancelled part way.
      // Cancel is pressed the moment it shows, before a small home is all scanned.
      await openPage("scan");
      await sync(
        "const o = new MutationObserver(() => { const b = document.querySelector('main section[role=status] button');" +
          "  if (b) { o.disconnect(); b.click(); } });" +
          "o.observe(document.body, { subtree: true, childList: true }); return null;",
      );
      await quick();
      await harness.waitFor("the cancelled scan's result", resultShown, 60_000);
      await shootAll("data", [
        ["scan-cancelled", () => openPage("scan"), null, true],
        ["dashboard-cancelled", () => openPage("dashboard"), null, true],
      ]);

      // A whole quick scan, which finds both EICAR copies.
      await openPage("scan");
      await quick();
      await harness.waitFor("the scan's progress", progressShown, 30_000).catch(() => null);
      await harness.waitFor("the scan's result", resultShown, 120_000);
      const threatButton = "main section[aria-label]:not([role]) button";
      await shootAll("data", [
        ["scan-result", () => openPage("scan"), null, true],
        ["threat-dialog", async () => {
          await openPage("scan");
          await sync("document.querySelector(arguments[0]).click(); return null;", [threatButton]);
          await harness.waitFor("the threat dialog", dialogOpen);
        }, closeDialogs],
      ]);
      // One threat quarantined from its dialog; the other stays on disk.
      await openPage("scan");
      await sync("document.querySelector(arguments[0]).click(); return null;", [threatButton]);
      await harness.waitFor("the threat dialog", dialogOpen);
      await session.clickText(TEXT[lang].quarantine, "[role=dialog] button");
      await harness.waitFor("the dialog to close", async () => !(await dialogOpen()), 20_000);
      await sleep(1500);

      const historyDialog = async () => {
        await openPage("scan");
        await sync(
          "const r = [...document.querySelectorAll('main tbody tr')].find(r => r.cells.length > 3 && Number(r.cells[3].textContent) > 0);" +
            "r.cells[0].click(); return null;",
        );
        await harness.waitFor("the stored scan's dialog", dialogOpen);
      };
      // The history with the real-time detections' rows listed too, marked as such.
      const withRealtime = async () => {
        await openPage("scan");
        await sync("const b = document.querySelector('main input[type=checkbox]'); if (!b.checked) b.click(); return null;");
        await harness.waitFor("the real-time rows", () => sync("return !!document.querySelector('main [data-origin=realtime]');"), 10_000);
      };
      await shootAll("data", [...pageStates(), ["history-dialog", historyDialog, closeDialogs], ["history-realtime", withRealtime, null, true]]);

      // Real-time detections left on disk. Each state brings a fresh burst: a banner that asks
      // nothing is gone after 30 s.
      await session.invoke("save_settings", { s: { auto_quarantine_policy: "off", auto_quarantine_high: false } });
      let burst = 0;
      const detections = async () => {
        burst++;
        for (let i = 0; i < 3; i++) writeFileSync(path.join(harness.env.HOME, "Downloads", `sample-${burst}-${i}.com`), EICAR);
        await harness.waitFor("the summary banner", () =>
          sync("const a = document.querySelector('[data-banner-stack] [role=alert]'); return !!a && /[3-9]/.test(a.textContent);"),
        30_000);
        await sleep(800);
      };
      await shootAll("data", [
        ["banners-dashboard", async () => { await openPage("dashboard"); await detections(); }, null],
        ["banners-list", async () => {
          await openPage("quarantine");
          await detections();
          await session.clickText(TEXT[lang].review, "[data-banner-stack] button");
        }, null],
        ["banners-under-dialog", async () => {
          await openPage("quarantine");
          await detections();
          await session.clickText(TEXT[lang].empty, "main button");
          await harness.waitFor("the Empty-quarantine question", dialogOpen);
        }, closeDialogs],
      ]);
      const text = await mainText();
      if (!text) throw new Error("the window shows no page");
    }
  } finally {
    await session.close();
    await harness.cleanUp();
  }
}

for (const lang of LANGS) {
  console.log(`# shooting ${lang}`);
  try {
    await shootLanguage(lang);
  } catch (error) {
    console.log(`failed in ${lang}: ${error.message}`);
    blanks++;
  }
}
console.log(`${taken} pictures in ${outRoot}, ${blanks} blank or failed`);
process.exit(blanks === 0 ? 0 : 1);
