// End-to-end test of a first start in the real program window, from a fresh data folder.
//
//   node first_run_e2e.mjs <path to korvanel> [folder for screenshots]
//
// Walks the first-run wizard with choices other than the ones it proposes (anti-ransomware off,
// a weekly full scan), runs the real self-test from its self-test step, and reads settings.json
// to see the choices stored. Then every page opens from the sidebar without a window error or a
// console.error, in English and again after the settings switch the interface to Spanish; the
// command palette reaches every page; and the schedule page shows the next run the back end
// answers. With a screenshot folder, each page is captured in the dark and light themes at
// 1200 x 800 and 900 x 600.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

import { imageStats, KEY, runE2e } from "./driver.mjs";

const program = process.argv[2];
const shots = process.argv[3];
if (!program) {
  console.error("usage: node first_run_e2e.mjs <korvanel> [screenshot folder]");
  process.exit(2);
}

// Page id, the sidebar label in English and in Spanish, and the palette entry.
const PAGES = [
  ["dashboard", "Dashboard", "Panel", "Dashboard"],
  ["scan", "Scan", "Análisis", "Scan"],
  ["investigator", "Investigator", "Investigador", "Investigator"],
  ["system", "System scan", "Análisis del sistema", "System Scan"],
  ["quarantine", "Quarantine", "Cuarentena", "Quarantine"],
  ["alerts", "Alerts", "Alertas", "Alerts"],
  ["network", "Web protection", "Protección web", "Web Protection"],
  ["exclusions", "Exclusions", "Exclusiones", "Exclusions"],
  ["settings", "Settings", "Ajustes", "Settings"],
  ["schedule", "Schedule", "Programación", "Schedule"],
  ["about", "About", "Acerca de", "About"],
];

const WIZARD = "[role=dialog][aria-label=\"Korvanel first-run setup\"]";

// Window errors, unhandled rejections and console.error calls, kept on the window; a reload
// clears them, so the hook is put in again after each.
const HOOK =
  "if (!window.__e2eErrors) { window.__e2eErrors = [];" +
  "  const keep = (kind, v) => window.__e2eErrors.push(kind + ': ' + (v && v.stack ? v.stack : String(v)));" +
  "  window.addEventListener('error', e => keep('error', e.error || e.message));" +
  "  window.addEventListener('unhandledrejection', e => keep('rejection', e.reason));" +
  "  const original = console.error.bind(console);" +
  "  console.error = (...a) => { keep('console.error', a.map(String).join(' ')); original(...a); }; }" +
  "return null;";

runE2e("the first-run test", shots ? 150_000 : 80_000, async (harness, { check }) => {
  const session = await harness.openSession(program);
  const { sync } = session;
  const mainText = () => sync("const m = document.querySelector('main'); return m ? m.textContent : null;");
  const mainPage = () => sync("const m = document.querySelector('main'); return m && m.dataset.page;");
  const takeErrors = () => sync("const e = window.__e2eErrors || []; window.__e2eErrors = []; return e;");
  // Clicks the first element matching the selector whose text contains the given text.
  const clickContaining = async (selector, needle) => {
    const found = await sync(
      "const [sel, needle] = arguments;" +
        "const el = [...document.querySelectorAll(sel)].find(e => e.textContent.includes(needle));" +
        "if (!el) return false; el.setAttribute('data-e2e-pick', '1'); return true;",
      [selector, needle],
    );
    if (!found) throw new Error(`no ${selector} containing "${needle}"`);
    await session.click(await session.find("[data-e2e-pick='1']"));
    await sync("document.querySelector(\"[data-e2e-pick='1']\").removeAttribute('data-e2e-pick'); return null;");
  };
  const loaded = () =>
    harness.waitFor("the page", async () => {
      const state = await sync("return [document.readyState, typeof window.__KORVANEL__];");
      return state[0] === "complete" && state[1] === "object";
    });
  let sidebar = "nav[aria-label=Pages]";
  // Opens each page from the sidebar and answers the pages that did not show or logged errors.
  const visitAll = async (labelAt) => {
    const faults = [];
    for (const page of PAGES) {
      const [id] = page;
      await clickContaining(`${sidebar} button`, labelAt(page));
      const shown = await harness.waitFor(`the ${id} page`, async () => ((await mainPage()) === id ? id : null), 5_000)
        .catch(() => null);
      // The page's code has come and its content shows before its errors are read; what its
      // loads report later is read with the next page's, and all of it before the end.
      await session.settled();
      const errors = await takeErrors();
      if (shown !== id) faults.push(`${id}: not shown`);
      if (errors.length) faults.push(`${id}: ${errors.join(" | ")}`);
    }
    return faults;
  };

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await loaded();
    await sync(HOOK);
    const gate = await harness.waitFor("the start-up gate", () =>
      sync(
        `if (document.querySelector('${WIZARD}')) return 'wizard';` +
          "if (document.querySelector('nav[aria-label=Pages]')) return 'ready'; return null;",
      ),
    );
    check("a fresh data folder opens the first-run setup", gate === "wizard", gate);
    const settingsFile = path.join(harness.env.XDG_DATA_HOME, "com.korvanel.app", "settings.json");
    const before = existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, "utf8")) : {};
    check("nothing marks the setup done before it is finished", !before.onboarding_completed_at, JSON.stringify(before));

    await session.clickText("Get started");
    // Real-time protection stays on; anti-ransomware goes off.
    await session.clickText("Enable anti-ransomware folder protection");
    const toggles = await sync(
      `return [...document.querySelectorAll('${WIZARD} button[aria-pressed]')].map(b => b.getAttribute('aria-pressed'));`,
    );
    check("the anti-ransomware switch turns off", JSON.stringify(toggles) === '["true","false"]', JSON.stringify(toggles));
    await session.clickText("Next");
    await clickContaining(`${WIZARD} [role=group] button`, "Weekly full scan");
    const pressed = await sync(
      `return [...document.querySelectorAll('${WIZARD} [role=group] button[aria-pressed=true]')].map(b => b.textContent);`,
    );
    check("the weekly preset is the one chosen", pressed.length === 1 && pressed[0].includes("Weekly full scan"), JSON.stringify(pressed));
    await session.clickText("Next");

    await session.clickText("Run self-test");
    const selfTest = await harness.waitFor("the self-test result", async () => {
      const t = await sync(`return document.querySelector('${WIZARD}').textContent;`);
      return /Engine OK|Engine self-test FAILED|Self-test couldn.t run/.test(t) && !t.includes("Running") ? t : null;
    }, 30_000);
    const tally = selfTest.match(/(\d+)\s*\/\s*(\d+)/);
    check("the self-test step runs the real self-test", selfTest.includes("Engine OK") && !!tally && tally[1] === tally[2] && Number(tally[2]) > 0, selfTest.slice(0, 400));
    const direct = await session.invoke("run_self_test_now");
    check(
      "the step shows what the self-test answers",
      direct.ok && tally && Number(tally[2]) === direct.v.tests_total && direct.v.engine_status === "OK",
      JSON.stringify(direct).slice(0, 300),
    );
    await session.clickText("Next");
    const recap = await sync(`return [...document.querySelectorAll('${WIZARD} ul li')].map(l => [l.textContent, !!l.querySelector('s')]);`);
    // The choice left off is said plainly, never struck through.
    check(
      "the recap says anti-ransomware only is off, striking nothing",
      recap.length === 3 && recap.every(([, struck]) => !struck) && recap.filter(([t]) => t.includes("Off:")).length === 1 && recap[1][0].includes("Off: Anti-ransomware"),
      JSON.stringify(recap),
    );
    // The longest step, in the smallest window: nothing to scroll, the way on in view.
    const [fullWidth, fullHeight] = await sync("return [outerWidth, outerHeight];");
    await session.setWindowRect({ width: 900, height: 600 });
    const fit = await harness.waitFor("the recap at 900 x 600", () =>
      sync(
        `const d = document.querySelector('${WIZARD}'); if (!d || innerWidth > 920 || innerHeight > 620) return null;` +
          "const over = (e) => e ? e.scrollHeight - e.clientHeight : 0;" +
          "const b = [...d.querySelectorAll('button')].at(-1).getBoundingClientRect();" +
          "return { overflow: Math.max(over(d), over(d.parentElement)), top: Math.round(b.top), bottom: Math.round(b.bottom), height: innerHeight };",
      ),
    );
    check(
      "at 900 x 600 the recap fits the window with its buttons in view",
      fit.overflow <= 1 && fit.top >= 0 && fit.bottom <= fit.height,
      JSON.stringify(fit),
    );
    await session.setWindowRect({ width: fullWidth, height: fullHeight });
    await session.clickText("Open Korvanel");

    await harness.waitFor("the dashboard", async () => ((await mainText()) ?? "").includes("On-demand malware scanner."));
    check("the dashboard follows the setup", (await mainPage()) === "dashboard" && !(await sync(`return !!document.querySelector('${WIZARD}');`)));
    const saved = JSON.parse(readFileSync(settingsFile, "utf8"));
    const wanted = {
      realtime_enabled: true,
      ransomware_protection_enabled: false,
      schedule_enabled: true,
      schedule_kind: "weekly",
      schedule_scan_type: "full",
    };
    const wrong = Object.entries(wanted).filter(([k, v]) => saved[k] !== v);
    check("settings.json holds the choices", wrong.length === 0 && saved.onboarding_completed_at > 0, JSON.stringify(wrong.length ? saved : wrong));

    const english = await visitAll((p) => p[1]);
    check("every page opens without an error in English", english.length === 0, english.join("; "));

    for (const [id, , , entry] of PAGES) {
      await session.keys([KEY.CONTROL, "k"]);
      await harness.waitFor("the palette", () => sync("return !!document.querySelector('[role=dialog][aria-label=\"Command palette\"] input');"));
      await session.type(await session.find('[role=dialog][aria-label="Command palette"] input'), entry);
      await session.keys([KEY.ENTER]);
      const shown = await harness.waitFor(`${entry} from the palette`, async () => {
        const open = await sync("return !!document.querySelector('[aria-label=\"Command palette\"]');");
        return !open && (await mainPage()) === id ? id : null;
      }, 5_000).catch(() => null);
      check(`the palette opens ${entry}`, shown === id, String(shown));
    }

    await clickContaining(`${sidebar} button`, "Schedule");
    const next = await session.invoke("get_next_scheduled_run");
    const preview = await harness.waitFor("the next run", () =>
      sync("const s = [...document.querySelectorAll('main [role=status]')].find(e => e.textContent.includes('Next')); return s ? s.textContent : null;"),
    );
    const local = next.ok && next.v ? await sync("return new Date(arguments[0]).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short', hourCycle: 'h23' });", [next.v.iso]) : "";
    check(
      "the schedule page shows the next run the back end answers",
      next.ok && next.v && next.v.kind === "weekly" && next.v.scan_type === "full" && preview.includes(`(${local}, weekly full)`),
      `${JSON.stringify(next)} / ${preview}`,
    );
    check("opening every page logged no error", (await takeErrors()).length === 0);

    if (shots) {
      mkdirSync(shots, { recursive: true });
      for (const [width, height] of [[1200, 800], [900, 600]]) {
        await session.resize(width, height);
        for (const theme of ["dark", "light"]) {
          // The settings page shows the stored theme, so the settings hold the one shown.
          await session.invoke("save_settings", { s: { theme } });
          await sync(
            "const t = arguments[0]; document.body.classList.remove('theme-dark','theme-light','theme-system');" +
              "document.body.classList.add('theme-' + t); document.documentElement.classList.toggle('dark', t === 'dark'); return null;",
            [theme],
          );
          for (const [id, label] of PAGES) {
            await clickContaining(`${sidebar} button`, label);
            await harness.waitFor(`the ${id} page`, async () => (await mainPage()) === id, 5_000).catch(() => null);
            await session.settled();
            const png = await session.screenshot();
            writeFileSync(path.join(shots, `${id}-${theme}-${width}x${height}.png`), png);
            const stats = imageStats(png);
            check(`${id} ${theme} ${width}x${height} is not blank`, stats.colours > 16, `${stats.colours} colours`);
          }
        }
      }
      await session.setWindowRect({ width: 1200, height: 800 });
      await session.invoke("save_settings", { s: { theme: "dark" } });
    }

    const switched = await session.invoke("save_settings", { s: { language: "es" } });
    check("the settings take Spanish", switched.ok, JSON.stringify(switched));
    await sync("location.reload(); return null;");
    await loaded();
    await sync(HOOK);
    // The sidebar's accessible name is translated with the rest.
    sidebar = "nav[aria-label=Páginas]";
    const nav = await harness.waitFor("the Spanish sidebar", async () => {
      const t = await sync("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", [sidebar]);
      return t && t.includes("Cuarentena") ? t : null;
    });
    check("the reloaded window speaks Spanish", nav.includes("Ajustes") && !nav.includes("Quarantine"), nav);
    const spanish = await visitAll((p) => p[2]);
    check("every page opens without an error in Spanish", spanish.length === 0, spanish.join("; "));
    const stillEnglish = await sync("return document.querySelector('main').textContent;");
    check("the last page shows Spanish text", !stillEnglish.includes("About") || stillEnglish.includes("Acerca"), stillEnglish.slice(0, 200));
    if (shots) {
      for (const [id, , label] of PAGES) {
        await clickContaining(`${sidebar} button`, label);
        await harness.waitFor(`the ${id} page`, async () => (await mainPage()) === id, 5_000).catch(() => null);
        await session.settled();
        writeFileSync(path.join(shots, `${id}-es-dark-1200x800.png`), await session.screenshot());
      }
    }
  } finally {
    await session.close();
  }
});
