// End-to-end test of the real program window: Xvfb, WebKitWebDriver and korvanel --automation.
//
//   node window_e2e.mjs <path to korvanel> [screenshot.png]
//
// Checks that the embedded page loads, that a command answers through
// window.__KORVANEL__.invoke, that an event arrives through listen, that the shell refuses what
// the page may not do, the application frame (start-up gate, every page from the sidebar), and
// that a screenshot of the window is not blank. Everything it starts runs with HOME, XDG_* and
// TMPDIR in a fresh temporary folder, talks only to 127.0.0.1, and is ended by its pid.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";

import { BOTH_THEMES, checkAxe } from "./axe.mjs";
import { finishWizard, imageStats, KEY, runE2e } from "./driver.mjs";

const program = process.argv[2];
const screenshotPath = process.argv[3];
if (!program) {
  console.error("usage: node window_e2e.mjs <korvanel> [screenshot.png]");
  process.exit(2);
}

const PAGES = [
  ["Dashboard", "dashboard"],
  ["Scan", "scan"],
  ["Investigator", "investigator"],
  ["System scan", "system"],
  ["Quarantine", "quarantine"],
  ["Alerts", "alerts"],
  ["Web protection", "network"],
  ["Exclusions", "exclusions"],
  ["Settings", "settings"],
  ["Schedule", "schedule"],
  ["About", "about"],
];

const PALETTE = [
  ["Dashboard", "dashboard"],
  ["Scan", "scan"],
  ["Investigator", "investigator"],
  ["System Scan", "system"],
  ["Quarantine", "quarantine"],
  ["Alerts", "alerts"],
  ["Web Protection", "network"],
  ["Exclusions", "exclusions"],
  ["Schedule", "schedule"],
  ["Settings", "settings"],
  ["About", "about"],
];

// The first-run wizard's five steps with its default choices.
const shotPath = (name) => (screenshotPath ? screenshotPath.replace(/\.png$/, `-${name}.png`) : null);

runE2e("the window test", 200_000, async (harness, { check }) => {
  const session = await harness.openSession(program);
  const { sync, async } = session;
  try {
    await session.timeouts({ script: 15_000, pageLoad: 5_000 });
    const url = await harness.waitFor("the page", async () => {
      const state = await sync("return [location.href, document.readyState, typeof window.__KORVANEL__];");
      return state[1] === "complete" && state[2] === "object" ? state[0] : null;
    });
    check("the embedded page loads at the app origin", url === "korvanel://localhost/index.html", url);
    check("the page has the product's title", (await sync("return document.title;")) === "Korvanel");

    const settings = await session.invoke("get_settings");
    check(
      "get_settings answers through window.__KORVANEL__.invoke",
      settings.ok && settings.v && typeof settings.v.theme === "string",
      JSON.stringify(settings),
    );

    // A fresh home has not been through the first-run setup: the gate shows the wizard first.
    const gate = await harness.waitFor("the start-up gate", () =>
      sync(
        "if (document.querySelector('[role=dialog][aria-label=\"Korvanel first-run setup\"]')) return 'wizard';" +
          "if (document.querySelector('nav[aria-label=Pages]')) return 'ready'; return null;",
      ),
    );
    check("a first start opens the first-run setup", gate === "wizard", gate);
    const timing = await sync(
      "const m = performance.getEntriesByName('korvanel-first-page')[0];" +
        "const n = performance.getEntriesByType('navigation')[0];" +
        "return m && n ? { mark: m.startTime, load: n.loadEventStart } : null;",
    );
    const sinceLoad = timing ? Math.max(0, Math.round(timing.mark - timing.load)) : null;
    const sinceStart = timing ? Math.round(timing.mark) : null;
    // A measurement, not a timed check: the budget is 300 ms from the navigation's start, and a
    // shared machine's load decides more of this number than the page does.
    console.log(
      `# first page rendered ${sinceStart} ms after the navigation started, ${sinceLoad} ms after the load event (budget 300 ms)`,
    );
    if (gate === "wizard") {
      await finishWizard(session, (step) => checkAxe(session, check, `the first-run wizard's step ${step}`, BOTH_THEMES));
    }
    const brand = await harness.waitFor("the sidebar", () =>
      sync("const n = document.querySelector('nav[aria-label=Pages]'); return n && n.textContent;"),
    );
    check("the sidebar shows the product name", brand.startsWith("Korvanel"), brand);

    for (const [label, id] of PAGES) {
      await session.clickText(label, "nav[aria-label=Pages] button");
      // The dashboard's heading is the product name.
      const heading = id === "dashboard" ? "Korvanel" : label;
      // A page that loads its data first shows only a loading line; wait for its title.
      const shown = await harness.waitFor(`the ${label} page`, () =>
        sync(
          "const [heading] = arguments; const m = document.querySelector('main');" +
            "return m && m.textContent.includes(heading) ? [m.dataset.page, m.textContent] : null;",
          [heading],
        ),
      ).catch(() => sync("const m = document.querySelector('main'); return m && [m.dataset.page, m.textContent];"));
      check(`the sidebar opens ${label}`, shown[0] === id && shown[1].includes(heading), JSON.stringify(shown));
      await checkAxe(session, check, `the ${label} page`, BOTH_THEMES);
    }


    // The window at its usual and at its smallest size, saved beside the main screenshot.
    const shootSizes = async (theme) => {
      for (const [w, h] of [[1200, 800], [900, 600]]) {
        await session.resize(w, h);
        const png = await session.screenshot();
        const name = shotPath(`${theme}-${w}x${h}`);
        if (name) writeFileSync(name, png);
      }
      await session.setWindowRect({ width: 1200, height: 800 }).catch(() => null);
    };
    const mainPage = () => sync("const m = document.querySelector('main'); return m && m.dataset.page;");
    const openPalette = async () => {
      await session.keys([KEY.CONTROL, "k"]);
      return harness.waitFor("the palette", () =>
        sync("return !!document.querySelector('[role=dialog][aria-label=\"Command palette\"] input');"),
      );
    };
    // The palette with a selection moved past the first screenful, and the shortcuts help.
    await openPalette();
    for (let i = 0; i < 18; i++) await session.keys(["\uE015"]);
    const selected = await sync(
      "const input = document.querySelector('[role=dialog] [role=combobox]');" +
        "const option = input && document.getElementById(input.getAttribute('aria-activedescendant'));" +
        "if (!option) return null; const list = option.closest('[role=listbox]').getBoundingClientRect();" +
        "const box = option.getBoundingClientRect();" +
        "return [option.getAttribute('aria-selected'), box.top >= list.top - 1 && box.bottom <= list.bottom + 1];",
    );
    check("the palette's 19th entry is the active one and in sight", JSON.stringify(selected) === '["true",true]', JSON.stringify(selected));
    await checkAxe(session, check, "the command palette", BOTH_THEMES);
    await session.keys([KEY.ESCAPE]);
    await session.sync("document.querySelector('main').focus(); return null;");
    await session.keys(["?"]);
    await harness.waitFor("the shortcuts help", () => sync("return !!document.querySelector('[role=dialog]');"));
    await checkAxe(session, check, "the shortcuts help", BOTH_THEMES);
    await session.keys([KEY.ESCAPE]);
    await harness.waitFor("the shortcuts help to close", async () => !(await sync("return !!document.querySelector('[role=dialog]');")), 5_000);

    for (const [label, id] of PALETTE) {
      await openPalette();
      const input = await session.find('[role=dialog][aria-label="Command palette"] input');
      await session.type(input, label);
      await session.keys([KEY.ENTER]);
      const shown = await harness.waitFor(`${label} from the palette`, async () => {
        const open = await sync("return !!document.querySelector('[aria-label=\"Command palette\"]');");
        const page = await mainPage();
        return !open && page === id ? page : null;
      }, 5_000).catch(() => null);
      check(`the palette opens ${label}`, shown === id, String(shown));
    }

    // A page change by its shortcut, from a control of the old page, hands the focus to the new
    // page's heading (tabindex -1), which only holds the reader's place: it wears no focus ring,
    // while the control Tab reached keeps its own.
    const focused =
      "const a = document.activeElement; if (!a) return null;" +
      "return { tag: a.tagName, text: a.textContent.slice(0, 40), control: a.matches('button, a[href], input, select')," +
      "  page: document.querySelector('main').dataset.page, outline: getComputedStyle(a).outlineStyle };";
    await sync("document.querySelector('main h1').focus(); return null;");
    await session.keys([KEY.TAB]);
    const control = await sync(focused);
    check("a control reached with Tab wears its focus ring", control?.control === true && control.outline !== "none", JSON.stringify(control));
    await session.keys([KEY.CONTROL, "1"]);
    const heading = await harness
      .waitFor("the dashboard's heading to take the focus", async () => {
        const now = await sync(focused);
        return now?.tag === "H1" && now.page === "dashboard" ? now : null;
      }, 5_000)
      .catch(() => sync(focused));
    check("the heading that takes the focus after a page change wears no focus ring", heading?.tag === "H1" && heading.outline === "none", JSON.stringify(heading));

    // A palette action with a toast: self-test lives on the About page.
    await session.sync("document.querySelector('nav[aria-label=Pages] button').click(); return null;");
    await openPalette();
    await session.type(await session.find('[role=dialog][aria-label="Command palette"] input'), "self-test");
    await session.keys([KEY.ENTER]);
    const toastText = await harness.waitFor("the toast", () =>
      sync("const t = [...document.querySelectorAll('[role=status]')].map(e => e.textContent); return t.find(x => x.includes('self-test')) || null;"),
    );
    check("a palette action shows a toast", toastText === "Run self-test from the About page", toastText);
    check("the self-test action opens About", (await mainPage()) === "about");
    // The version and build date the page names are the build's, as --version gives the first.
    const printed = execFileSync(program, ["--version"], { env: harness.env, encoding: "utf8" }).trim().replace(/^Korvanel /, "");
    const about = await harness.waitFor("the about page's version", () =>
      sync("const m = document.querySelector('main'); return m && /Version /.test(m.textContent) ? m.textContent : null;"),
    );
    check("About names the version --version prints", about.includes(`Version ${printed}`), `${printed}: ${about.slice(0, 200)}`);
    const year = String(new Date().getFullYear());
    check("About names this build's date", /Built /.test(about) && about.includes(year) && !about.includes("May 15, 2026"), about.slice(0, 300));
    await session.sync("document.querySelector('nav[aria-label=Pages] button').click(); return null;");

    // Banners from events that travel the shell's event channel.
    await session.async(
      "const done = arguments[arguments.length - 1];" +
        "const k = window.__KORVANEL__;" +
        "k.emit('realtime-threat', { hit: { path: '/home/e2e/Downloads/dropper.exe', signature_name: 'E2E.Dropper'," +
        "  severity: 'Critical', hash: 'ab'.repeat(32), match_type: 'hash', description: 'e2e' }," +
        "  auto_quarantined: true, watched_folder: '/home/e2e/Downloads' })" +
        ".then(() => k.emit('ransomware-suspected', { pid: 0, process_name: '<unknown>', files: ['/home/e2e/Documents/a.locked']," +
        "  window_secs: 30, pid_confidence: 'low', pid_signals: [], modifications_total: 48 }))" +
        ".then(() => done(true), e => done(String(e)));",
    );
    const banners = await harness.waitFor("the banners", () =>
      sync("const b = [...document.querySelectorAll('[role=alert]')].map(e => e.textContent); return b.length === 2 ? b : null;"),
    );
    check("a real-time event shows a threat banner", banners[0].includes("Threat detected: E2E.Dropper"), banners[0]);
    check(
      "a ransomware event shows its count and no kill button for an unknown process",
      banners[1].includes("48 files modified by <unknown> (PID 0)") && !banners[1].includes("Kill process"),
      banners[1],
    );
    await checkAxe(session, check, "the banners", BOTH_THEMES);

    const dark = await sync("return [document.documentElement.classList.contains('dark'), document.body.className];");
    check("the window starts in the dark theme", dark[0] === true, JSON.stringify(dark));
    await shootSizes("dark");

    await session.keys([KEY.ESCAPE]);
    const left = await harness.waitFor("the banners to go", async () =>
      (await sync("return document.querySelectorAll('[role=alert]').length;")) === 0 ? "gone" : null,
    5_000).catch(() => "still shown");
    check("Esc removes every banner", left === "gone", left);

    // settings.json holds the theme; local storage only mirrors it for the first paint, so a
    // mirror that disagrees loses once the settings are read.
    await session.invoke("save_settings", { s: { theme: "light" } });
    await sync("localStorage.setItem('korvanel.theme', 'dark'); location.reload(); return null;");
    await harness.waitFor("the reloaded page", async () => {
      const state = await sync("return [document.readyState, !!document.querySelector('#root > *')];");
      return state[0] === "complete" && state[1];
    });
    const again = await harness.waitFor("the gate after reload", () =>
      sync(
        "if (document.querySelector('[role=dialog][aria-label=\"Korvanel first-run setup\"]')) return 'wizard';" +
          "if (document.querySelector('nav[aria-label=Pages]')) return 'ready'; return null;",
      ),
    );
    if (again === "wizard") await finishWizard(session);
    await harness.waitFor("the sidebar after reload", () => sync("return !!document.querySelector('nav[aria-label=Pages]');"));
    const light = await sync("return [document.documentElement.classList.contains('dark'), document.body.className];");
    const mirror = await sync("return localStorage.getItem('korvanel.theme');");
    check("the settings' light theme applies at start", light[0] === false && light[1].includes("theme-light") && mirror === "light", JSON.stringify([light, mirror]));
    const page = await sync("return getComputedStyle(document.querySelector('main').parentElement).backgroundColor;");
    check("the light theme paints the window light", /rgb\((2[0-9]{2}), (2[0-9]{2}), (2[0-9]{2})\)/.test(page), page);
    await openPalette();
    await shootSizes("light");
    await session.keys([KEY.ESCAPE]);
    const closed = await harness.waitFor("the palette to close", async () =>
      (await sync("return !!document.querySelector('[aria-label=\"Command palette\"]');")) ? null : "closed",
    5_000).catch(() => "open");
    check("Esc closes the palette", closed === "closed", closed);
    await sync("localStorage.setItem('korvanel.theme', 'dark'); return null;");

    const event = await async(
      "const done = arguments[arguments.length - 1];" +
        "const k = window.__KORVANEL__;" +
        "k.listen('e2e-ping', e => done({ ok: true, e }))" +
        ".then(() => k.emit('e2e-ping', { n: 1, text: '\\u2028</script>\"' }))" +
        ".catch(e => done({ ok: false, e: String(e) }));",
    );
    check(
      "an event arrives through listen",
      event.ok && event.e.event === "e2e-ping" && event.e.payload.n === 1 &&
        event.e.payload.text === "\u2028</script>\"",
      JSON.stringify(event),
    );

    const refused = await async(
      "const done = arguments[arguments.length - 1];" +
        "const k = window.__KORVANEL__;" +
        "Promise.all(['nope_command', 'plugin:window|close', 'plugin:autostart|enable'].map(c =>" +
        "  k.invoke(c, {}).then(() => 'answered', e => String(e)))).then(done);",
    );
    check(
      "unknown and ungranted commands are refused",
      refused[0] === "Command nope_command not found" &&
        refused[1] === "plugin:window|close not allowed" &&
        refused[2] === "plugin:autostart|enable not allowed",
      JSON.stringify(refused),
    );

    const inline = await sync(
      "const s = document.createElement('script');" +
        "s.textContent = 'document.documentElement.dataset.inline = \"ran\"';" +
        "document.head.appendChild(s); s.remove();" +
        "return document.documentElement.dataset.inline || 'blocked';",
    );
    check("the content security policy blocks inline scripts", inline === "blocked", inline);

    const version = await session.invoke("plugin:app|version");
    check("a granted plug-in command answers", version.ok && version.v === "0.1.3", JSON.stringify(version));

    const png = await session.screenshot();
    if (screenshotPath) writeFileSync(screenshotPath, png);
    const image = imageStats(png);
    check(
      "the screenshot is not blank",
      image.width > 100 && image.colours > 16 && image.differing > image.total * 0.01,
      `${image.width}x${image.height}, ${image.colours} colours, ${image.differing} pixels differ`,
    );

    await sync("location.href = 'https://example.invalid/'; return null;");
    // The driver's own navigation to the same address answers once the web view has decided on
    // it, which it does after the page's: by then the page's is decided too.
    await harness.request("POST", `/session/${session.id}/url`, { url: "https://example.invalid/" }).catch(() => null);
    const still = await sync("return location.href;");
    check("navigation away from the app origin is refused", still.startsWith("korvanel://localhost/"), still);
  } finally {
    await session.close();
  }

  // Started as the start-at-log-in entry starts it: the window is created hidden.
  const hidden = await harness.openSession(program, ["--automation", "--minimized"]);
  try {
    const state = await harness.waitFor("the hidden page", async () => {
      const value = await hidden.sync(
        "return [document.readyState, document.visibilityState, typeof window.__KORVANEL__];",
      );
      return value[0] === "complete" && value[2] === "object" ? value : null;
    });
    check("--minimized creates the window hidden", state[1] === "hidden", JSON.stringify(state));
  } finally {
    await hidden.close();
  }
});
