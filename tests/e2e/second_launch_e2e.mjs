// End-to-end test of a second launch of the real program: it hands over to the running copy.
//
//   node second_launch_e2e.mjs <path to korvanel>
//
// The first copy starts as the start-at-log-in entry starts it (--minimized, window hidden). A
// second launch with --minimized must exit 0 and leave the window hidden; a plain second launch
// must exit 0 within a few seconds and raise the first copy's window, which keeps answering
// commands. Both launches run with the first copy's HOME, XDG_* and TMPDIR.
import { spawn } from "node:child_process";

import { runE2e } from "./driver.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: node second_launch_e2e.mjs <korvanel>");
  process.exit(2);
}

// Runs the program once more; answers its exit code (null when it was still running after
// `limitMs` and had to be ended), how long it ran and what it printed.
function launchAgain(env, args, limitMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    const timer = setTimeout(() => child.kill("SIGKILL"), limitMs);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, ms: Date.now() - started, output: output.trim() });
    });
    child.on("error", (error) => {
      clearTimeout(timer);
      resolve({ code: null, ms: Date.now() - started, output: error.message });
    });
  });
}

runE2e("the second launch test", 180_000, async (harness, { check }) => {
  const session = await harness.openSession(program, ["--automation", "--minimized"]);
  const visibility = () => session.sync("return document.visibilityState;");
  try {
    const state = await harness.waitFor("the hidden page", async () => {
      const value = await session.sync(
        "return [document.readyState, document.visibilityState, typeof window.__KORVANEL__];",
      );
      return value[0] === "complete" && value[2] === "object" ? value : null;
    });
    check("the first copy starts with its window hidden", state[1] === "hidden", JSON.stringify(state));
    // Every change of the page's visibility, however brief.
    await session.sync(
      "window.__e2eShown = []; document.addEventListener('visibilitychange', () =>" +
        " window.__e2eShown.push(document.visibilityState)); return null;",
    );

    const quiet = await launchAgain(harness.env, ["--minimized"], 60_000);
    check("a second --minimized launch exits 0", quiet.code === 0, JSON.stringify(quiet));
    // The running copy answers a launch before its window thread acts on it: two commands sent
    // through the window after the launch has ended come back only once that thread has passed
    // what the launch asked for, and the page has heard of it.
    for (let i = 0; i < 2; i++) await session.invoke("get_settings");
    const afterQuiet = await session.sync("return [document.visibilityState, window.__e2eShown.length];");
    check("a second --minimized launch leaves the window hidden", afterQuiet[0] === "hidden" && afterQuiet[1] === 0, JSON.stringify(afterQuiet));

    // However long a loaded machine takes: a launch that waited its patience out and gave up
    // would exit 1, not 0.
    const plain = await launchAgain(harness.env, [], 60_000);
    check("a second launch exits 0", plain.code === 0, JSON.stringify(plain));
    const shown = await harness
      .waitFor("the window to be shown", async () => (await visibility()) === "visible", 10_000)
      .catch(() => false);
    check("a second launch raises the first copy's window", shown === true, await visibility());

    const settings = await session.invoke("get_settings");
    check("the first copy still answers", settings.ok && typeof settings.v === "object", JSON.stringify(settings));
    check("the first copy is still the only program", harness.programs().length === 1,
      JSON.stringify(harness.programs()));
  } finally {
    await session.close();
  }
});
