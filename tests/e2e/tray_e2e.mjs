// End-to-end test of the window hidden in the tray and shown again.
//
//   node tray_e2e.mjs <path to korvanel>
//
// Hidden, the program gives up its web view, and the web engine's page process ends with it;
// shown again, it builds a new view, which comes back on the page the user had, with its banner,
// and without the first-run wizard. The program, started with --automation, hides on SIGRTMIN+1 and
// shows on SIGRTMIN+2, as the tray would (SIGUSR1 belongs to the web engine's collector). A WebDriver session is bound to its view, so after the
// rebuild the test switches to the new view's window.
import { readFileSync, readdirSync } from "node:fs";

import { HIDE_SIGNAL, SHOW_SIGNAL, passStartGate, runE2e } from "./driver.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: node tray_e2e.mjs <korvanel>");
  process.exit(2);
}

// The processes below `pid` (itself included), as [pid, name].
function processes(pid) {
  const found = [];
  const todo = [pid];
  while (todo.length > 0) {
    const current = todo.pop();
    try {
      found.push([current, readFileSync(`/proc/${current}/comm`, "utf8").trim()]);
      for (const task of readdirSync(`/proc/${current}/task`)) {
        todo.push(
          ...readFileSync(`/proc/${current}/task/${task}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number),
        );
      }
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
const tree = (pid) => processes(pid).map(([, name]) => name);
const running = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const pageProcesses = (pid) => tree(pid).filter((name) => name.startsWith("WebKitWebProces"));

const THREAT = {
  hit: {
    path: "/home/u/Downloads/tray-e2e.bin",
    signature_name: "Tray-E2E-Banner",
    severity: "High",
    hash: "ab".repeat(32),
    match_type: "hash",
    description: "seen before the window hid",
  },
  auto_quarantined: false,
  watched_folder: "/home/u/Downloads",
};

runE2e("the tray test", 110_000, async (harness, { check }) => {
  const session = await harness.openSession(program);
  let engine = [];
  try {
    await session.timeouts({ script: 15_000, pageLoad: 5_000 });
    await passStartGate(harness, session);
    await harness.waitFor("the sidebar", () => session.sync("return !!document.querySelector('nav[aria-label=Pages]');"));
    await session.clickText("Quarantine", "nav[aria-label=Pages] button");
    await harness.waitFor("the quarantine page", () => session.sync("return document.querySelector('main')?.dataset.page === 'quarantine';"));
    // A banner the page shows, as a real-time detection makes one.
    await session.sync("window.__KORVANEL__.emit('realtime-threat', arguments[0]); return null;", [THREAT]);
    await harness.waitFor("the banner", () => session.sync("return document.body.innerText.includes('Tray-E2E-Banner');"));
    // The page writes its state into its address at most twice a second: the view built on show
    // starts from what the address holds once it names the page and the banner.
    await harness.waitFor("the state in the page's address", () =>
      session.sync(
        "const a = decodeURIComponent(location.hash); return a.includes('\"page\":\"quarantine\"') && a.includes('Tray-E2E-Banner');",
      ),
    );

    const [pid] = harness.programs();
    check("the page has its web process while the window is open", pageProcesses(pid).length > 0, tree(pid).join(","));

    process.kill(pid, HIDE_SIGNAL);
    const released = await harness
      .waitFor("the page's process to end", async () => pageProcesses(pid).length === 0, 20_000)
      .catch(() => false);
    check("hidden, the window's page process has ended", released === true, tree(pid).join(","));
    check("hidden, the program runs on", harness.programs().includes(pid));

    process.kill(pid, SHOW_SIGNAL);
    const handle = await harness.waitFor("the new view", async () => {
      const handles = await harness.request("GET", `/session/${session.id}/window/handles`);
      return handles.length > 0 ? handles[handles.length - 1] : null;
    });
    await harness.request("POST", `/session/${session.id}/window`, { handle });
    await harness.waitFor("the page", async () => (await session.sync("return document.readyState;")) === "complete");
    const state = await harness.waitFor("the frame", () =>
      session.sync(
        "const main = document.querySelector('main');" +
          "if (!main) return null;" +
          "return { page: main.dataset.page, text: document.body.innerText," +
          "  wizard: !!document.querySelector('[role=dialog][aria-label=\"Korvanel first-run setup\"]') };",
      ),
    );
    check("shown again, the page is back on the quarantine page", state.page === "quarantine", state.page);
    check("shown again, the banner is still there", state.text.includes("Tray-E2E-Banner"));
    check("shown again, the first-run wizard does not come back", state.wizard === false);
    check("shown again, the page has a web process", pageProcesses(pid).length > 0, tree(pid).join(","));
    const settings = await session.invoke("get_settings");
    check("shown again, the page talks to the back end", settings.ok === true, JSON.stringify(settings));
    engine = processes(pid).map(([p]) => p);
  } finally {
    await session.close();
    // The engine's processes may outlive the program by a moment, still writing into the
    // throwaway home the harness removes next.
    await harness.waitFor("the engine's processes to end", async () => !engine.some(running), 10_000).catch(() => {});
  }
});
