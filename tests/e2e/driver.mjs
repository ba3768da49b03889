// Shared helpers for end-to-end tests of the real window: Xvfb on a free display,
// WebKitWebDriver on a free 127.0.0.1 port, sessions that start the program with --automation,
// script execution, clicks, key presses, screenshots and TAP-style checks. Everything started
// here runs with HOME, XDG_* and TMPDIR in a fresh temporary folder and is ended by its pid.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Counts passes and failures and prints one line per check.
export function createReport() {
  const report = {
    passes: 0,
    failures: 0,
    check(name, ok, detail = "") {
      if (ok) {
        report.passes++;
        console.log(`ok - ${name}`);
      } else {
        report.failures++;
        console.log(`not ok - ${name}${detail ? `: ${detail}` : ""}`);
      }
      return ok;
    },
  };
  return report;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// The program runs as the driver's child; it is ours too, so it is ended with the driver.
function childrenOf(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const pids = [];
  for (const task of tasks) {
    try {
      pids.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(/\s+/)
        .filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return pids;
}

// `pid` and everything it started, down to the web view's processes of a program.
export function treeOf(pid) {
  const found = [pid];
  for (let i = 0; i < found.length; i++) found.push(...childrenOf(found[i]));
  return found;
}

// A process that has exited, reaped or not (a zombie writes no more files).
export function hasEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// Xvfb, the driver and a throwaway home. `deadline` is a clock time in ms after which requests
// stop waiting.
export async function startHarness({ deadline, screen = "1280x900x24" }) {
  const children = [];
  const root = mkdtempSync(path.join(process.env.KORVANEL_TEST_TMP || os.tmpdir(), "korvanel-e2e-"));

  function start(command, args, env, label) {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe", "pipe"] });
    let log = "";
    const keep = (chunk) => {
      log = (log + chunk.toString()).slice(-20_000);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.on("error", (error) => {
      log += `\n${label} failed to start: ${error.message}`;
    });
    children.push({ child, label, log: () => log });
    return child;
  }

  // Xvfb picks a free display and writes its number to fd 3.
  function startXvfb(env) {
    return new Promise((resolve, reject) => {
      const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], env, "Xvfb");
      let text = "";
      xvfb.stdio[3].on("data", (chunk) => {
        text += chunk.toString();
        const match = text.match(/(\d+)\s*$/m);
        if (match && text.includes("\n")) resolve(`:${match[1]}`);
      });
      xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
      setTimeout(() => reject(new Error("Xvfb did not start")), 10_000);
    });
  }

  const env = { ...process.env };
  const folders = {
    HOME: "home",
    XDG_DATA_HOME: "home/.local/share",
    XDG_CONFIG_HOME: "home/.config",
    XDG_CACHE_HOME: "home/.cache",
    XDG_STATE_HOME: "home/.local/state",
    XDG_RUNTIME_DIR: "runtime",
    TMPDIR: "tmp",
  };
  for (const [name, rel] of Object.entries(folders)) {
    const dir = path.join(root, rel);
    mkdirSync(dir, { recursive: true });
    env[name] = dir;
  }
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // Nothing these tests start may reach the real cloud: lookups go to a loopback port where
  // nothing listens, and a signature record made just now keeps the automatic update from running
  // (it waits for a record a day old). The data folder is otherwise fresh, so a first start is one.
  env.KORVANEL_CLOUD_BASE_URL = "http://127.0.0.1:9";
  const dataDir = path.join(env.XDG_DATA_HOME, "com.korvanel.app");
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(dataDir, "signature_meta.json"),
    JSON.stringify(
      {
        last_updated_unix: Math.floor(Date.now() / 1000),
        installed_sha256: "0".repeat(64),
        source_url: "http://127.0.0.1:9/signatures",
        total_signatures: 0,
      },
      null,
      2,
    ) + "\n",
  );
  delete env.WAYLAND_DISPLAY;

  const harness = {
    root,
    env,
    base: "",
    // The pids of the programs the driver has started and that still run.
    programs() {
      const driver = children.find((c) => c.label === "WebKitWebDriver");
      return driver && driver.child.exitCode === null ? childrenOf(driver.child.pid) : [];
    },
    logs() {
      return children.map((c) => `--- ${c.label}\n${c.log()}`).join("\n");
    },
    async request(method, route, body) {
      const response = await fetch(`${harness.base}${route}`, {
        method,
        headers: body === undefined ? {} : { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(Math.max(1000, deadline - Date.now())),
      });
      const json = await response.json().catch(() => ({}));
      if (!response.ok) {
        throw new Error(`${method} ${route}: HTTP ${response.status} ${JSON.stringify(json.value ?? json)}`);
      }
      return json.value;
    },
    async waitFor(what, probe, timeoutMs = 20_000) {
      const until = Math.min(deadline, Date.now() + timeoutMs);
      let last;
      while (Date.now() < until) {
        try {
          const value = await probe();
          if (value) return value;
        } catch (error) {
          last = error;
        }
        await sleep(200);
      }
      throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ""}`);
    },
    // A session whose browser is the program, started with the given arguments.
    async openSession(program, args = ["--automation"]) {
      const session = await harness.request("POST", "/session", {
        capabilities: {
          alwaysMatch: { "webkitgtk:browserOptions": { binary: path.resolve(program), args } },
        },
      });
      return createSession(harness, session.sessionId);
    },
    // Ends everything started here, programs first, and waits until every one of their processes
    // (the web view's included) has gone before the home is removed: a process still writing its
    // caches would make the removal fail. A cleanup that still fails is reported, never counted
    // against the test.
    async cleanUp() {
      const started = children.filter(({ child }) => child.exitCode === null && child.pid);
      const tree = started.flatMap(({ child }) => treeOf(child.pid));
      const driver = started.find(({ label }) => label === "WebKitWebDriver");
      const end = (pid) => {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      };
      if (driver) childrenOf(driver.child.pid).forEach(end);
      const programs = driver ? tree.filter((pid) => !started.some(({ child }) => child.pid === pid)) : [];
      const waitUntilEnded = async (pids, ms) => {
        const until = Date.now() + ms;
        while (pids.some((pid) => !hasEnded(pid)) && Date.now() < until) await sleep(100);
        return pids.filter((pid) => !hasEnded(pid));
      };
      await waitUntilEnded(programs, 10_000);
      started.slice().reverse().forEach(({ child }) => end(child.pid));
      const left = await waitUntilEnded(tree, 10_000);
      for (const pid of left) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      await waitUntilEnded(left, 2_000);
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (error) {
        console.log(`# could not remove ${root}: ${error.message}`);
      }
    },
  };

  env.DISPLAY = await startXvfb(env);
  const port = await freePort();
  start("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], env, "WebKitWebDriver");
  harness.base = `http://127.0.0.1:${port}`;
  await harness.waitFor("the driver", async () => (await harness.request("GET", "/status")).ready);
  return harness;
}

const ELEMENT = "element-6066-11e4-a52f-4a4e4b2c3a8c";

function createSession(harness, sid) {
  const s = `/session/${sid}`;
  const session = {
    id: sid,
    sync: (script, args = []) => harness.request("POST", `${s}/execute/sync`, { script, args }),
    async: (script, args = []) => harness.request("POST", `${s}/execute/async`, { script, args }),
    timeouts: (values) => harness.request("POST", `${s}/timeouts`, values),
    // Awaits window.__KORVANEL__.invoke; answers { ok, v } or { ok: false, e }.
    invoke: (cmd, args = {}) =>
      session.async(
        "const done = arguments[arguments.length - 1];" +
          "window.__KORVANEL__.invoke(arguments[0], arguments[1])" +
          ".then(v => done({ ok: true, v }), e => done({ ok: false, e: String(e) }));",
        [cmd, args],
      ),
    async find(css) {
      const found = await harness.request("POST", `${s}/element`, { using: "css selector", value: css });
      return found[ELEMENT] ?? Object.values(found)[0];
    },
    // Finds a button or link by its exact visible text or accessible label.
    async findByText(text, selector = "button") {
      const id = await session.sync(
        "const [sel, text] = arguments;" +
          "const el = [...document.querySelectorAll(sel)].find(e => " +
          "  e.textContent.trim() === text || e.getAttribute('aria-label') === text);" +
          "if (!el) return null; el.setAttribute('data-e2e-target', '1'); return true;",
        [selector, text],
      );
      if (!id) throw new Error(`no ${selector} "${text}"`);
      const element = await session.find("[data-e2e-target='1']");
      await session.sync("document.querySelector(\"[data-e2e-target='1']\").removeAttribute('data-e2e-target'); return null;");
      return element;
    },
    click: (element) => harness.request("POST", `${s}/element/${element}/click`, {}),
    type: (element, text) => harness.request("POST", `${s}/element/${element}/value`, { text }),
    // Clicks what `findElement` answers. A page may re-render the control between its finding and
    // the click (a busy machine widens that gap); the driver then calls it stale, and a fresh
    // find clicks the control that is there now.
    async clickFresh(findElement) {
      for (let attempt = 1; ; attempt++) {
        const element = await findElement();
        try {
          return await session.click(element);
        } catch (error) {
          if (attempt >= 5 || !String(error).includes("stale element reference")) throw error;
          await sleep(200);
        }
      }
    },
    async clickText(text, selector) {
      await session.clickFresh(() => session.findByText(text, selector));
    },
    // Presses a key chord through the driver, e.g. keys(["\uE009", "k"]) for Ctrl+K.
    async keys(chord) {
      const down = chord.map((value) => ({ type: "keyDown", value }));
      const up = chord.slice().reverse().map((value) => ({ type: "keyUp", value }));
      await harness.request("POST", `${s}/actions`, {
        actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }],
      });
      await harness.request("DELETE", `${s}/actions`);
    },
    setWindowRect: (rect) => harness.request("POST", `${s}/window/rect`, rect),
    // Sets the window's size and waits until the page has it: a loaded machine hands the new size
    // to the page a while after the driver's answer. A size the screen cannot give is left as the
    // window has it.
    async resize(width, height) {
      await session.setWindowRect({ width, height }).catch(() => null);
      await harness
        .waitFor(`a ${width} x ${height} window`, async () => {
          const [w, h] = await session.sync("return [innerWidth, innerHeight];");
          return Math.abs(w - width) < 40 && Math.abs(h - height) < 120;
        }, 10_000)
        .catch(() => null);
    },
    // Waits until the page shows its content: the main area is there and no part of it still waits
    // for its code (a lazy page's placeholder is busy until then).
    async settled() {
      await harness
        .waitFor("the page to settle", () =>
          session.sync("return !!document.querySelector('main') && !document.querySelector('[aria-busy=true]');"),
        10_000)
        .catch(() => null);
    },
    // Waits until the DOM has reached the window, then answers the screenshot's PNG bytes; shots
    // are repeated until two in a row are identical.
    async screenshot() {
      let previous = null;
      for (let i = 0; i < 8; i++) {
        await session.async(
          "const done = arguments[arguments.length - 1];" +
            "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
        );
        const png = Buffer.from(await harness.request("GET", `${s}/screenshot`), "base64");
        if (previous && png.equals(previous)) return png;
        previous = png;
        await sleep(400);
      }
      return previous;
    },
    // Ends the session and waits until its program has gone: a program started next for the same
    // data folder would otherwise find this one still running and hand over to it.
    async close() {
      await harness.request("DELETE", s).catch(() => {});
      await harness.waitFor("the program to end", async () => harness.programs().length === 0, 10_000)
        .catch(() => {});
    },
  };
  return session;
}

// Captures each page in the dark and light themes at 1200 x 800 and 900 x 600 into `folder`, as
// `<label>-<theme>-<width>x<height>.png`, and checks that no capture is blank. `open(label)` brings
// a page up; `ready(label)`, when given, waits for what the page should show.
export async function capturePages(session, { folder, labels, open, ready = async () => {}, check }) {
  mkdirSync(folder, { recursive: true });
  for (const [width, height] of [
    [1200, 800],
    [900, 600],
  ]) {
    await session.resize(width, height);
    for (const theme of ["dark", "light"]) {
      await session.sync(
        "const t = arguments[0]; document.body.classList.remove('theme-dark','theme-light','theme-system');" +
          "document.body.classList.add('theme-' + t); document.documentElement.classList.toggle('dark', t === 'dark'); return null;",
        [theme],
      );
      for (const label of labels) {
        await open(label);
        await ready(label);
        await session.settled();
        const png = await session.screenshot();
        const file = path.join(folder, `${label.toLowerCase()}-${theme}-${width}x${height}.png`);
        writeFileSync(file, png);
        const stats = imageStats(png);
        check(`${path.basename(file)} is not blank`, stats.colours > 16, `${stats.colours} colours`);
      }
    }
  }
}

// Walks the first-run wizard through its five steps with the choices it proposes; `onStep(n)`,
// when given, looks at each step before it is left.
export async function finishWizard(session, onStep = async () => {}) {
  await onStep(1);
  await session.clickText("Get started");
  for (let step = 2; step < 5; step++) {
    await onStep(step);
    await session.clickText("Next");
  }
  await onStep(5);
  await session.clickText("Open Korvanel");
}

// The sidebar, named in either language the window speaks.
export const SIDEBAR = "nav[aria-label=Pages], nav[aria-label=Páginas]";

// Waits for the page and its start-up gate, and walks the wizard when a first start shows it.
export async function passStartGate(harness, session) {
  const sync = session.sync;
  await harness.waitFor("the page", async () => (await sync("return document.readyState;")) === "complete");
  const gate = await harness.waitFor("the start-up gate", () =>
    sync(
      "if (document.querySelector('[role=dialog][aria-label=\"Korvanel first-run setup\"]')) return 'wizard';" +
        "if (document.querySelector(arguments[0])) return 'ready'; return null;",
      [SIDEBAR],
    ),
  );
  if (gate === "wizard") await finishWizard(session);
  return gate;
}

// The signals that hide and show the window of a program started with --automation: SIGRTMIN+1 and
// SIGRTMIN+2 (glibc keeps 32 and 33 for itself, so SIGRTMIN is 34). Node names no real-time signal.
export const HIDE_SIGNAL = 35;
export const SHOW_SIGNAL = 36;

export const KEY = { CONTROL: "\uE009", SHIFT: "\uE008", ESCAPE: "\uE00C", ENTER: "\uE007", TAB: "\uE004" };

// Decodes an 8-bit RGB or RGBA PNG into its pixel rows.
export function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("ascii", at + 4, at + 8);
    const chunk = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = chunk.readUInt32BE(0);
      height = chunk.readUInt32BE(4);
      const depth = chunk[8];
      const colour = chunk[9];
      if (depth !== 8 || (colour !== 2 && colour !== 6)) throw new Error("unexpected PNG format");
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(chunk);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// Colour count and how much of the image differs from its first pixel: a blank frame has one
// colour.
export function imageStats(png) {
  const image = decodePng(png);
  const colours = new Set();
  const first = image.pixels.readUIntBE(0, 3);
  let differing = 0;
  for (let i = 0; i < image.pixels.length; i += image.channels) {
    const rgb = image.pixels.readUIntBE(i, 3);
    if (colours.size < 1000) colours.add(rgb);
    if (rgb !== first) differing++;
  }
  return { width: image.width, height: image.height, colours: colours.size, differing, total: image.width * image.height };
}

// Runs `main(harness, report)` with an overall time limit, prints the logs on failure and ends
// everything started.
export function runE2e(name, limitMs, main) {
  const deadline = Date.now() + limitMs;
  const report = createReport();
  let harness;
  let finishing = false;
  const finish = async (code) => {
    if (finishing) return;
    finishing = true;
    if (harness) await harness.cleanUp().catch((error) => console.log(`# cleanup: ${error.message}`));
    console.log(`${report.passes} passed, ${report.failures} failed`);
    process.exit(code);
  };
  const timer = setTimeout(() => {
    console.log(`not ok - ${name} did not finish within ${Math.round(limitMs / 1000)} seconds`);
    if (harness) console.log(harness.logs());
    finish(1);
  }, limitMs + 5_000);
  (async () => {
    harness = await startHarness({ deadline });
    await main(harness, report);
  })()
    .catch((error) => {
      report.failures++;
      console.log(`not ok - ${error.message}`);
      if (harness) console.log(harness.logs());
    })
    .finally(() => {
      clearTimeout(timer);
      finish(report.failures === 0 ? 0 : 1);
    });
}
