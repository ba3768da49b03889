// End-to-end test of the installed program: `cmake --install` into a temporary prefix, the
// prefix moved elsewhere, and the moved copy started in its window.
//
//   node installed_e2e.mjs <cmake> <build folder>
//
// The copy must find its rules, signatures and blocklist under <prefix>/share/korvanel: its
// self-test passes 6 of 6 and the blocklist knows the test host. With the installed rules removed
// its self-test must fail, which shows that it never falls back to the checkout it was built from.
// The desktop entry and the AppStream metadata must pass their validators.
import { spawnSync } from "node:child_process";
import { existsSync, renameSync, rmSync } from "node:fs";
import path from "node:path";

import { passStartGate, runE2e } from "./driver.mjs";

const [cmake, build] = process.argv.slice(2);
if (!cmake || !build) {
  console.error("usage: node installed_e2e.mjs <cmake> <build folder>");
  process.exit(2);
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8" });
  return { ok: result.status === 0, output: `${result.stdout ?? ""}${result.stderr ?? ""}${result.error ?? ""}` };
}

const INSTALLED = [
  "bin/korvanel",
  "share/korvanel/rules/starter.yar",
  "share/korvanel/data/signatures.bin",
  "share/korvanel/data/malicious_urls.bin",
  "share/applications/com.korvanel.app.desktop",
  "share/icons/hicolor/scalable/apps/com.korvanel.app.svg",
  "share/icons/hicolor/256x256/apps/com.korvanel.app.png",
  "share/metainfo/com.korvanel.app.metainfo.xml",
  "share/polkit-1/actions/com.korvanel.app.policy",
  "share/korvanel/rules/droppers.yar",
];

runE2e("the installed program test", 150_000, async (harness, { check }) => {
  const staged = path.join(harness.root, "staged");
  const install = run(cmake, ["--install", build, "--prefix", staged]);
  if (!check("cmake --install succeeds", install.ok, install.output)) return;
  for (const file of INSTALLED) check(`installs ${file}`, existsSync(path.join(staged, file)));
  const desktop = run("desktop-file-validate", [path.join(staged, INSTALLED[4])]);
  check("the desktop entry is valid", desktop.ok && desktop.output.trim() === "", desktop.output);
  const metainfo = run("appstreamcli", ["validate", "--no-net", "--pedantic", path.join(staged, INSTALLED[7])]);
  check("the AppStream metadata is valid", metainfo.ok, metainfo.output);

  // Elsewhere than where it was installed to: nothing may point back into the build.
  const prefix = path.join(harness.root, "moved");
  renameSync(staged, prefix);
  const program = path.join(prefix, "bin/korvanel");

  const selfTest = async () => {
    const session = await harness.openSession(program);
    try {
      await passStartGate(harness, session);
      const report = await session.invoke("run_self_test_now");
      const blocked = await session.invoke("check_url", { url: "http://malware-test.korvanel.invalid/payload.exe" });
      return { report: report.ok ? report.v : report, blocked: blocked.ok && blocked.v === true };
    } finally {
      await session.close();
    }
  };

  const whole = await selfTest();
  check("the installed self-test passes 6 of 6", whole.report.tests_passed === 6 && whole.report.tests_total === 6,
    JSON.stringify(whole.report).slice(0, 600));
  check("the installed blocklist is loaded", whole.blocked);

  rmSync(path.join(prefix, "share/korvanel/rules"), { recursive: true, force: true });
  const withoutRules = await selfTest();
  check("without its installed rules the self-test fails (no fallback to the checkout)",
    withoutRules.report.tests_passed === 5 && withoutRules.report.engine_status === "FAIL",
    JSON.stringify(withoutRules.report).slice(0, 600));
});
