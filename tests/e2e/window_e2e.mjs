// End-to-end test of the real program window: Xvfb, WebKitWebDriver and korvanel --automation.
//
//   node window_e2e.mjs <path to korvanel> [screenshot.png]
//
// Checks that the embedded page loads, that a command answers through
// window.__KORVANEL__.invoke, that an event arrives through listen, that the shell refuses what
// the page may not do, and that a screenshot of the window is not blank. Everything it starts
// (Xvfb, the driver, and through it the program) runs with HOME, XDG_* and TMPDIR in a fresh
// temporary folder, talks only to 127.0.0.1, and is ended by its pid at the end.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const program = process.argv[2];
const screenshotPath = process.argv[3];
if (!program) {
  console.error("usage: node window_e2e.mjs <korvanel> [screenshot.png]");
  process.exit(2);
}

const deadline = Date.now() + 50_000;
const children = [];
let root;
let failures = 0;
let passes = 0;

function check(name, ok, detail = "") {
  if (ok) {
    passes++;
    console.log(`ok - ${name}`);
  } else {
    failures++;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ""}`);
  }
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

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
    const xvfb = start(
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
      env,
      "Xvfb",
    );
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

async function request(base, method, route, body) {
  const response = await fetch(`${base}${route}`, {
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
}

async function waitFor(what, probe, timeoutMs = 20_000) {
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
}

// Decodes an 8-bit RGB or RGBA PNG into its pixel rows.
function decodePng(buffer) {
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

async function main() {
  root = mkdtempSync(path.join(process.env.KORVANEL_TEST_TMP || os.tmpdir(), "korvanel-e2e-"));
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
  // Nothing this test starts may reach the real cloud: lookups go to a loopback port where
  // nothing listens, and automatic signature updates (which use the built-in origin) are off.
  env.KORVANEL_CLOUD_BASE_URL = "http://127.0.0.1:9";
  const dataDir = path.join(env.XDG_DATA_HOME, "com.korvanel.app");
  mkdirSync(dataDir, { recursive: true });
  const offline = {
    realtime_protection: false,
    scan_archives: false,
    auto_update_signatures: false,
    notify_on_threat: true,
    theme: "dark",
  };
  writeFileSync(path.join(dataDir, "settings.json"), JSON.stringify(offline, null, 2) + "\n");
  delete env.WAYLAND_DISPLAY;

  env.DISPLAY = await startXvfb(env);
  const port = await freePort();
  start("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], env, "WebKitWebDriver");
  const base = `http://127.0.0.1:${port}`;
  await waitFor("the driver", async () => (await request(base, "GET", "/status")).ready);

  const session = await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: path.resolve(program), args: ["--automation"] },
      },
    },
  });
  const sid = session.sessionId;
  const s = `/session/${sid}`;
  const sync = (script, args = []) => request(base, "POST", `${s}/execute/sync`, { script, args });
  const async = (script, args = []) =>
    request(base, "POST", `${s}/execute/async`, { script, args });

  try {
    await request(base, "POST", `${s}/timeouts`, { script: 15_000, pageLoad: 5_000 });
    const url = await waitFor("the page", async () => {
      const state = await sync(
        "return [location.href, document.readyState, typeof window.__KORVANEL__];",
      );
      return state[1] === "complete" && state[2] === "object" ? state[0] : null;
    });
    check("the embedded page loads at the app origin", url === "korvanel://localhost/index.html", url);

    const heading = await waitFor("the page's heading", () =>
      sync("const h = document.querySelector('h1'); return h && h.textContent;"),
    );
    check("the page shows the product name", heading === "Korvanel", heading);

    const settings = await async(
      "const done = arguments[arguments.length - 1];" +
        "window.__KORVANEL__.invoke('get_settings', {})" +
        ".then(v => done({ ok: true, v }), e => done({ ok: false, e: String(e) }));",
    );
    check(
      "get_settings answers through window.__KORVANEL__.invoke",
      settings.ok && settings.v && typeof settings.v.theme === "string",
      JSON.stringify(settings),
    );

    const shown = await waitFor("the theme on the page", () =>
      sync("const t = document.querySelector('[data-testid=theme]'); return t && t.textContent;"),
    );
    check("the page shows the command's answer", shown === `Theme: ${settings.v?.theme}`, shown);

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

    const version = await async(
      "const done = arguments[arguments.length - 1];" +
        "window.__KORVANEL__.invoke('plugin:app|version').then(done, e => done(String(e)));",
    );
    check("a granted plug-in command answers", version === "0.1.3", JSON.stringify(version));

    await sync("location.href = 'https://example.invalid/'; return null;");
    await sleep(300);
    const still = await sync("return location.href;");
    check("navigation away from the app origin is refused", still.startsWith("korvanel://localhost/"), still);

    // Let the page paint what it shows now before the window is captured.
    await async(
      "const done = arguments[arguments.length - 1];" +
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    );
    const png = Buffer.from(await request(base, "GET", `${s}/screenshot`), "base64");
    if (screenshotPath) writeFileSync(screenshotPath, png);
    const image = decodePng(png);
    const colours = new Set();
    const first = image.pixels.readUIntBE(0, 3);
    let differing = 0;
    for (let i = 0; i < image.pixels.length; i += image.channels) {
      const rgb = image.pixels.readUIntBE(i, 3);
      if (colours.size < 1000) colours.add(rgb);
      if (rgb !== first) differing++;
    }
    const total = image.width * image.height;
    check(
      "the screenshot is not blank",
      image.width > 100 && colours.size > 16 && differing > total * 0.01,
      `${image.width}x${image.height}, ${colours.size} colours, ${differing} pixels differ`,
    );
  } finally {
    await request(base, "DELETE", s).catch(() => {});
  }

  // Started as the start-at-log-in entry starts it: the window is created hidden.
  const hidden = await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": {
          binary: path.resolve(program),
          args: ["--automation", "--minimized"],
        },
      },
    },
  });
  const h = `/session/${hidden.sessionId}`;
  try {
    const state = await waitFor("the hidden page", async () => {
      const value = await request(base, "POST", `${h}/execute/sync`, {
        script: "return [document.readyState, document.visibilityState, typeof window.__KORVANEL__];",
        args: [],
      });
      return value[0] === "complete" && value[2] === "object" ? value : null;
    });
    check("--minimized creates the window hidden", state[1] === "hidden", JSON.stringify(state));
  } finally {
    await request(base, "DELETE", h).catch(() => {});
  }
}

// The program runs as the driver's child; it is ours too, so it is ended with the driver.
function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(/\s+/).filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

function cleanUp() {
  for (const { child, label } of children.slice().reverse()) {
    if (label === "WebKitWebDriver" && child.exitCode === null && child.pid) {
      for (const pid of childrenOf(child.pid)) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
    }
  }
  for (const { child } of children.slice().reverse()) {
    if (child.exitCode === null && child.pid) {
      try {
        process.kill(child.pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
  }
  if (root) rmSync(root, { recursive: true, force: true });
}

const timer = setTimeout(() => {
  console.log("not ok - the test did not finish within 50 seconds");
  for (const c of children) console.log(`--- ${c.label}\n${c.log()}`);
  cleanUp();
  process.exit(1);
}, 55_000);

main()
  .catch((error) => {
    failures++;
    console.log(`not ok - ${error.message}`);
    for (const c of children) console.log(`--- ${c.label}\n${c.log()}`);
  })
  .finally(() => {
    clearTimeout(timer);
    cleanUp();
    console.log(`${passes} passed, ${failures} failed`);
    process.exit(failures === 0 ? 0 : 1);
  });
