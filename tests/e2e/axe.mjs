// Accessibility checks in the real window: axe-core (ui/'s devDependency) is put into the page
// through the driver and run against the WCAG 2.0/2.1 A and AA rules. Only serious and critical
// findings fail; each is printed with its rule, the elements it found and axe's summary.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const AXE_FILE = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../ui/node_modules/axe-core/axe.min.js");
let axeSource = null;

function source() {
  if (axeSource === null) {
    try {
      axeSource = readFileSync(AXE_FILE, "utf8");
    } catch (error) {
      throw new Error(`axe-core is missing (run npm ci in ui/): ${error.message}`);
    }
  }
  return axeSource;
}

// Applies a theme the way the page's theme code does, without a reload.
export async function setTheme(session, theme) {
  await session.sync(
    "const t = arguments[0]; document.body.classList.remove('theme-dark','theme-light','theme-system');" +
      "document.body.classList.add('theme-' + t); document.documentElement.classList.toggle('dark', t === 'dark'); return null;",
    [theme],
  );
}

// The serious and critical violations on the page as it stands.
export async function axeViolations(session) {
  if (!(await session.sync("return typeof window.axe === 'object';"))) {
    await session.sync(`${source()}\n;return null;`);
  }
  const found = await session.async(
    "const done = arguments[arguments.length - 1];" +
      "axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } })" +
      ".then(r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => ({" +
      "  id: v.id, impact: v.impact," +
      "  nodes: v.nodes.slice(0, 6).map(n => ({ target: n.target.join(' '), summary: (n.failureSummary || '').replace(/\\s+/g, ' ') })) }))))" +
      ".catch(e => done({ error: String(e) }));",
  );
  if (found && found.error) throw new Error(`axe-core failed: ${found.error}`);
  return found;
}

// Checks `where` in each theme (the page's theme is left as it was found when `themes` is given).
export async function checkAxe(session, check, where, themes = [null]) {
  const dark = themes[0] === null ? null : await session.sync("return document.documentElement.classList.contains('dark');");
  for (const theme of themes) {
    if (theme) {
      await setTheme(session, theme);
      // Colour transitions would let axe read a colour half-way between the themes.
      await session.async(
        "const done = arguments[arguments.length - 1];" +
          "requestAnimationFrame(() => {" +
          "  for (const a of document.getAnimations()) if (a instanceof CSSTransition) try { a.finish(); } catch {}" +
          "  requestAnimationFrame(() => done(null));" +
          "});",
      );
    }
    const violations = await axeViolations(session);
    const detail = violations
      .map((v) => `\n#   ${v.id} (${v.impact}):` + v.nodes.map((n) => `\n#     ${n.target} — ${n.summary}`).join(""))
      .join("");
    check(`${where}${theme ? ` (${theme})` : ""} has no serious or critical axe violation`, violations.length === 0, detail);
  }
  if (dark !== null) await setTheme(session, dark ? "dark" : "light");
}

export const BOTH_THEMES = ["dark", "light"];
