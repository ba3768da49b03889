// End-to-end test of a start right after a close: the new copy must get the browser extension's
// address, not report it held by another program for its whole run.
//
//   node restart_e2e.mjs <path to korvanel>
//
// A copy lets the next one in when it lets go of its data folder (the instance socket goes). The
// next copy is started at that very moment, a few times over, and must listen on the local API's
// address. Then a copy of Korvanel holds the address for longer: the copy started meanwhile says
// so, waits, and listens once it is free, where it once gave the address up as another program's
// for its whole run.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, watch } from "node:fs";
import path from "node:path";

import { runE2e, sleep } from "./driver.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: node restart_e2e.mjs <korvanel>");
  process.exit(2);
}

const LISTENING = "[korvanel] local server: listening on http://127.0.0.1:21420";
const HELD = "[korvanel] local server: failed to bind 127.0.0.1:21420";
const WAITING = "[korvanel] local server: 127.0.0.1:21420 is in use by a Korvanel that is still closing; trying again";

function launch(env) {
  const child = spawn(program, ["--minimized"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const copy = { child, output: "", exited: null };
  const keep = (chunk) => (copy.output = (copy.output + chunk).slice(-20_000));
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  copy.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return copy;
}

runE2e("the restart test", 150_000, async (harness, { check }) => {
  const socket = path.join(harness.env.XDG_DATA_HOME, "com.korvanel.app", "instance.sock");
  const copies = [];
  try {
    let current = launch(harness.env);
    copies.push(current);
    const first = await harness
      .waitFor("the first copy to listen", async () => current.output.includes(LISTENING), 40_000)
      .catch(() => false);
    check("the first copy listens on the local API's address", first === true, current.output);
    for (let round = 1; round <= 3; round++) {
      // Running in full: its data folder's socket is there for the next copy to find gone.
      await harness.waitFor(`copy ${round}'s instance socket`, async () => existsSync(socket), 40_000);
      // The next copy starts as soon as this one has let go of its data folder.
      const closing = current;
      const gone = new Promise((resolve) => {
        const watcher = watch(path.dirname(socket), () => {
          if (existsSync(socket)) return;
          watcher.close();
          resolve();
        });
        closing.exited.then(() => {
          watcher.close();
          resolve();
        });
      });
      current.child.kill("SIGTERM");
      await gone;
      const next = launch(harness.env);
      copies.push(next);
      const answered = await harness
        .waitFor(`copy ${round + 1} to listen`, async () => next.output.includes(LISTENING) || next.output.includes(HELD), 40_000)
        .catch(() => false);
      check(`copy ${round + 1}, started as copy ${round} was closing, listens on the local API's address`,
        answered === true && next.output.includes(LISTENING),
        next.output.split("\n").filter((line) => line.includes("local server")).join("\n"));
      const code = await Promise.race([current.exited, sleep(15_000).then(() => "still running")]);
      check(`copy ${round} ends with exit code 0`, code === 0, String(code));
      current = next;
    }

    // A copy that holds the address a while longer (here one of another data folder, ended when
    // the test says): the copy started meanwhile says who holds it, waits, and takes it over.
    const otherHome = path.join(harness.root, "other");
    const otherEnv = { ...harness.env, HOME: otherHome, XDG_DATA_HOME: path.join(otherHome, ".local/share"),
      XDG_CONFIG_HOME: path.join(otherHome, ".config"), XDG_CACHE_HOME: path.join(otherHome, ".cache") };
    mkdirSync(otherEnv.XDG_DATA_HOME, { recursive: true });
    current.child.kill("SIGTERM");
    await Promise.race([current.exited, sleep(15_000)]);
    const holder = launch(otherEnv);
    copies.push(holder);
    const held = await harness.waitFor("the other copy to listen", async () => holder.output.includes(LISTENING), 40_000)
      .catch(() => false);
    check("the other copy listens on the local API's address", held === true, holder.output);
    const waiting = launch(harness.env);
    copies.push(waiting);
    const told = await harness
      .waitFor("the new copy to find the address held", async () => waiting.output.includes(WAITING) || waiting.output.includes(HELD), 40_000)
      .catch(() => false);
    check("a copy that finds the address held by a copy of Korvanel says it is still closing and waits",
      told === true && waiting.output.includes(WAITING) && !waiting.output.includes(HELD),
      waiting.output.split("\n").filter((line) => line.includes("local server")).join("\n"));
    holder.child.kill("SIGTERM");
    const took = await harness.waitFor("the new copy to listen", async () => waiting.output.includes(LISTENING), 40_000)
      .catch(() => false);
    check("it listens once that copy has let go", took === true,
      waiting.output.split("\n").filter((line) => line.includes("local server")).join("\n"));

    check("no copy gave the address up as held by another program",
      copies.every((copy) => !copy.output.includes(HELD)),
      copies.map((copy) => copy.output.split("\n").filter((line) => line.includes(HELD)).join(" ")).join(" | "));
  } finally {
    for (const { child } of copies) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
});
