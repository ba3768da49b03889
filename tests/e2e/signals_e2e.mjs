// End-to-end test of the program's ordered end on the signals a session sends.
//
//   node signals_e2e.mjs <path to korvanel>
//
// The program is started with its window shown, so that its web view's processes run (a
// --minimized start builds no web view until the window is first shown), once for SIGTERM (what a
// log-out sends) and once for SIGINT (Ctrl+C in a terminal). Each time it must exit 0, and
// by then its web view's processes must have ended, its stores must be closed (no WAL file left)
// and the data folder's instance socket must be gone, so the next start finds a clean folder.
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";

import { hasEnded, runE2e, sleep, treeOf } from "./driver.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: node signals_e2e.mjs <korvanel>");
  process.exit(2);
}

runE2e("the signals test", 100_000, async (harness, { check }) => {
  const dataDir = path.join(harness.env.XDG_DATA_HOME, "com.korvanel.app");
  const walFiles = () => readdirSync(dataDir).filter((name) => name.endsWith("-wal"));
  for (const signal of ["SIGTERM", "SIGINT"]) {
    const child = spawn(program, [], { env: harness.env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output = (output + chunk).slice(-4000)));
    child.stderr.on("data", (chunk) => (output = (output + chunk).slice(-4000)));
    const exited = new Promise((resolve) => child.on("exit", (code, name) => resolve({ code, signal: name })));
    try {
      // Running in full: stores open, the socket bound and the page's processes started.
      const tree = await harness.waitFor(`the program to start (${signal})`, async () => {
        const pids = treeOf(child.pid);
        const ready = existsSync(path.join(dataDir, "instance.sock")) && walFiles().length > 0 &&
          pids.length >= 3;
        return ready ? pids : null;
      }, 30_000);
      // Every process of the program at the moment of the signal, the ones started since too.
      const all = treeOf(child.pid);
      child.kill(signal);
      const timeout = sleep(10_000).then(() => ({ code: null, signal: "still running after 10 s" }));
      const end = await Promise.race([exited, timeout]);
      check(`${signal} ends the program with exit code 0`, end.code === 0, `${JSON.stringify(end)}\n${output}`);
      const left = [...new Set([...tree, ...all])].filter((pid) => !hasEnded(pid));
      check(`${signal}: the web view's processes ended with it`, left.length === 0, JSON.stringify(left));
      check(`${signal}: the stores are closed`, walFiles().length === 0, JSON.stringify(walFiles()));
      check(`${signal}: the instance socket is removed`, !existsSync(path.join(dataDir, "instance.sock")));
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  }
});
