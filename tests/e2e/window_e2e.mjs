// End-to-end test of the real program window: Xvfb, WebKitWebDriver and korvanel --automation.
//
//   node window_e2e.mjs <path to korvanel> [screenshot.png]
//
// Checks that the embedded page loads, that a command answers through
// window.__KORVANEL__.invoke, that an event arrives through listen, that the shell refuses what
// the page may not do, the application frame (start-up gate, every page from the sidebar), and
// that a screenshot of the window is not blank. Everything it starts runs with HOME, XDG_* and
// TMPDIR in a fresh temporary folder, talks only to 127.0.0.1, and is ended by its pid.
import { writeFileSync } from "node:fs";

import { imageStats, runE2e, sleep } from "./driver.mjs";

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

runE2e("the window test", 80_000, async (harness, { check }) => {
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
    if (gate === "wizard") await session.clickText("Open Korvanel");
    const brand = await harness.waitFor("the sidebar", () =>
      sync("const n = document.querySelector('nav[aria-label=Pages]'); return n && n.textContent;"),
    );
    check("the sidebar shows the product name", brand.startsWith("Korvanel"), brand);

    for (const [label, id] of PAGES) {
      await session.clickText(label, "nav[aria-label=Pages] button");
      const shown = await harness.waitFor(`the ${label} page`, () =>
        sync("const m = document.querySelector('main'); return m && [m.dataset.page, m.textContent];"),
      );
      // The dashboard's heading is the product name.
      const heading = id === "dashboard" ? "Korvanel" : label;
      check(`the sidebar opens ${label}`, shown[0] === id && shown[1].includes(heading), JSON.stringify(shown));
    }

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
    await sleep(300);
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
