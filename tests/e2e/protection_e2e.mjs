// End-to-end test of the quarantine, investigator and exclusions pages in the real program window.
//
//   node protection_e2e.mjs <path to korvanel> [folder for screenshots]
//
// Plants the EICAR test file in the throwaway home's Downloads folder, finds it with a quick scan
// started from the scan page, quarantines it from the scan result, restores it from the quarantine
// page (the file comes back byte for byte), quarantines it again and deletes it for good. The
// investigator's file picker is the shell's own GTK window, which the driver cannot reach, so the
// file goes through the command the picker's answer is sent to. A path exclusion for the file is
// added and removed on the exclusions page: a direct scan skips the file while it is listed (scan
// jobs check signatures only), and scans after its removal find it again. With a
// screenshot folder, each page is captured in the dark and light themes at 1200 x 800 and 900 x 600.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

import { capturePages, passStartGate, runE2e } from "./driver.mjs";

const program = process.argv[2];
const shots = process.argv[3];
if (!program) {
  console.error("usage: node protection_e2e.mjs <korvanel> [screenshot folder]");
  process.exit(2);
}

// The standard anti-virus test file, written in two halves so this source is not itself a hit.
const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

runE2e("the protection test", 80_000, async (harness, { check }) => {
  const folder = path.join(harness.env.HOME, "Downloads");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "readme.txt"), "nothing to see here\n");
  const planted = path.join(folder, "eicar.com");
  writeFileSync(planted, EICAR);
  const intact = () => existsSync(planted) && readFileSync(planted).equals(Buffer.from(EICAR));

  const session = await harness.openSession(program);
  const { sync } = session;
  const text = (selector) => sync("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [selector]);
  const mainText = async () => (await text("main")) ?? "";
  const waitText = (what, needle, timeoutMs) =>
    harness.waitFor(what, async () => ((await mainText()).includes(needle) ? true : null), timeoutMs);
  // Real-time protection announces the planted file in a banner over the top of the window
  // whenever the test writes it; the flow under test is another, so the banner is dismissed.
  const clearBanners = () =>
    sync("document.querySelectorAll('[role=alert] button[aria-label=Dismiss]').forEach(b => b.click()); return null;");
  const clickText = async (label, selector) => {
    await clearBanners();
    await session.clickText(label, selector);
  };
  // Clicks the first `selector` whose text starts with `prefix`: sidebar labels carry badges, and
  // buttons their descriptions.
  const clickStartingWith = async (prefix, selector) => {
    await clearBanners();
    await session.clickFresh(async () => {
      const found = await sync(
        "const [sel, prefix] = arguments;" +
          "document.querySelector(\"[data-e2e-start='1']\")?.removeAttribute('data-e2e-start');" +
          "const b = [...document.querySelectorAll(sel)].find(e => e.textContent.trim().startsWith(prefix));" +
          "if (!b) return false; b.setAttribute('data-e2e-start', '1'); return true;",
        [selector, prefix],
      );
      if (!found) throw new Error(`no ${selector} starting with "${prefix}"`);
      return session.find("[data-e2e-start='1']");
    });
    await sync("document.querySelector(\"[data-e2e-start='1']\")?.removeAttribute('data-e2e-start'); return null;");
  };
  const open = async (label) => {
    await clickStartingWith(label, "nav[aria-label=Pages] button");
    await harness.waitFor(`the ${label} page`, async () =>
      (await sync("return document.querySelector('main').dataset.page;")) === label.toLowerCase() ? true : null,
    );
    // A page's code may still be on its way: its place waits, busy, until it is drawn.
    await session.settled();
  };
  const quarantined = async () => (await session.invoke("list_quarantined")).v ?? [];
  const latestScan = async () => (await session.invoke("get_scan_history", { limit: 1 })).v?.[0];

  // Starts a quick scan from the scan page and answers the stored scan it left.
  const quickScan = async (what) => {
    const before = (await latestScan())?.id ?? 0;
    await open("Scan");
    await clickStartingWith("Quick scan", "main button");
    return harness.waitFor(
      what,
      async () => {
        const row = await latestScan();
        const scanning = await sync("return !!document.querySelector('[aria-label=\"Scan progress\"]');");
        return row && row.id !== before && !scanning ? row : null;
      },
      30_000,
    );
  };

  try {
    await session.timeouts({ script: 20_000, pageLoad: 5_000 });
    await passStartGate(harness, session);
    await waitText("the dashboard", "On-demand malware scanner.");

    const first = await quickScan("the first scan");
    check("a quick scan from the scan page finds the planted file", first.threats_found === 1 && (first.threats_json ?? "").includes(planted), JSON.stringify(first));

    // The scan's result shows on the page it was started from, where each threat opens a dialog
    // offering quarantine.
    const resultThreat = "main section[aria-label='Scan result'] li button";
    await harness.waitFor("the scan result", async () => ((await text("main section[aria-label='Scan result']")) ?? "").includes(planted));
    await clickText(`${(await session.sync("return [...document.querySelectorAll(arguments[1])].map(b => b.textContent.trim()).find(t => t.includes(arguments[0]));", [planted, resultThreat]))}`, resultThreat);
    await harness.waitFor("the threat's dialog", () => text("[role=dialog]"));
    await clickText("Quarantine", "[role=dialog] button");
    await harness.waitFor("the dialog to close", async () => ((await text("[role=dialog]")) === null ? true : null));
    check("quarantine from the scan result takes the file away", !existsSync(planted));

    await open("Quarantine");
    await harness.waitFor("the quarantine row", async () => ((await text("main tbody")) ?? "").includes("eicar.com"));
    const held = await quarantined();
    check("the quarantine page lists the file", held.length === 1 && held[0].original_path === planted, JSON.stringify(held));

    await sync("document.querySelector('main tbody button[aria-haspopup=menu]').click(); return null;");
    await clickText("Restore", "main [role=menuitem]");
    await harness.waitFor("the restore question", () => text("[role=dialog]"));
    // A critical detection asks for an explicit force before it may be restored.
    await sync("const c = document.querySelector('[role=dialog] input[type=checkbox]'); if (c) c.click(); return null;");
    await clickText("Restore", "[role=dialog] button");
    await harness.waitFor("the restored file", async () => (intact() ? true : null), 10_000);
    await harness.waitFor("the empty quarantine", async () => ((await mainText()).includes("No quarantined files") ? true : null));
    check("restore puts the file back byte for byte and empties the store", intact() && (await quarantined()).length === 0);

    const again = await session.invoke("quarantine_threat", {
      path: planted,
      signatureName: held[0].signature_name,
      severity: held[0].severity,
      fileHash: held[0].file_hash,
    });
    check("the file can be quarantined again", again.ok && !existsSync(planted), JSON.stringify(again));
    await harness.waitFor("the quarantine row again", async () => ((await text("main tbody")) ?? "").includes("eicar.com"), 10_000);
    await sync("document.querySelector('main tbody button[aria-haspopup=menu]').click(); return null;");
    await clickText("Delete", "main [role=menuitem]");
    await harness.waitFor("the delete question", () => text("[role=dialog]"));
    await clickText("Delete forever", "[role=dialog] button");
    await harness.waitFor("the deleted entry", async () => ((await mainText()).includes("No quarantined files") ? true : null));
    check("delete empties the store and leaves no file behind", (await quarantined()).length === 0 && !existsSync(planted));

    // The investigator keeps its report in the page and the shell's bridge is sealed, so neither
    // the picker's GTK window nor its answer can be reached: the file goes through the command the
    // picker's answer is sent to, and the page is seen offering its picker.
    writeFileSync(planted, EICAR);
    const direct = await session.invoke("analyze_file", { path: planted });
    const report = direct.v ?? {};
    check(
      "analyze_file calls the planted file malicious and names it",
      direct.ok && report.verdict === "Malicious" && report.meta?.path === planted && report.hash?.sha256?.length === 64,
      JSON.stringify(direct).slice(0, 300),
    );
    const missing = await session.invoke("analyze_file", { path: path.join(folder, "no-such-file") });
    check("analyze_file refuses a missing file", !missing.ok && missing.e.length > 0, JSON.stringify(missing));
    await open("Investigator");
    check("the investigator page offers its picker", (await mainText()).includes("Drop a file here"));

    // The exclusion is added and removed through the page; the scan after its removal must still
    // find the file.
    await open("Exclusions");
    await clearBanners();
    await session.type(await session.find("section[aria-labelledby=exclusions-path] input"), planted);
    await clickText("Add", "section[aria-labelledby=exclusions-path] button");
    await harness.waitFor("the listed exclusion", async () => ((await text("section[aria-labelledby=exclusions-path] ul")) ?? "").includes(planted));
    const listed = (await session.invoke("get_exclusions")).v;
    check("the exclusion is stored", listed.paths.includes(planted), JSON.stringify(listed));
    // Scan jobs check signatures only; the direct scan runs the whole pipeline, exclusions first.
    const skipped = await session.invoke("scan_path", { path: planted });
    check("a direct scan skips the excluded file", skipped.ok && skipped.v.threats.length === 0, JSON.stringify(skipped));

    await open("Exclusions");
    await clickText(`Remove ${planted}`, "section[aria-labelledby=exclusions-path] button");
    await waitText("the emptied exclusions", "No path exclusions.");
    check("the exclusion is removed", !(await session.invoke("get_exclusions")).v.paths.includes(planted));
    const found = await quickScan("the scan without the exclusion");
    check("without the exclusion the scan finds the file again", found.threats_found === 1, JSON.stringify(found));
    const rescan = await session.invoke("scan_path", { path: planted });
    check("without the exclusion a direct scan finds it too", rescan.ok && rescan.v.threats.length === 1, JSON.stringify(rescan));

    // The quarantine table fits the window in either language: no action clipped at 900 px in
    // Spanish, and the path uses the room the table has at 1200 px.
    const heldAgain = await session.invoke("quarantine_threat", { path: planted, signatureName: held[0].signature_name, severity: held[0].severity, fileHash: held[0].file_hash });
    check("the file is held for the layout check", heldAgain.ok, JSON.stringify(heldAgain));
    const tableFit = () =>
      sync(
        "const table = document.querySelector('main table'); const box = table.parentElement; const r = box.getBoundingClientRect();" +
          "const buttons = [...box.querySelectorAll('tbody button')];" +
          "const clipped = buttons.filter(b => b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > r.right + 0.5).map(b => b.textContent);" +
          "return { clipped, scrolls: table.scrollWidth > box.clientWidth + 1, path: box.querySelector('tbody td:first-child span[title]').textContent, buttons: buttons.length };",
      );
    for (const [language, width, height] of [["es", 900, 600], ["en", 1200, 800]]) {
      await session.invoke("save_settings", { s: { language } });
      await sync("location.reload(); return null;");
      await passStartGate(harness, session);
      await session.resize(width, height);
      // The sidebar's fifth entry, whatever its language.
      await sync("document.querySelectorAll('nav button')[4].click(); return null;");
      // The row is known by its file name's tooltip, the whole path.
      await harness.waitFor("the quarantine row", async () =>
        (await sync("return !!document.querySelector('main tbody [title$=\"eicar.com\"]');")) ? true : null,
      );
      // The path is cut to the room its cell has once the table is laid out at this width, which
      // a loaded machine reaches a while after the row shows: the table is measured once it fits,
      // and as it is when it never does.
      // Two buttons a row: its details and its one menu of actions.
      const fits = (fit) => fit.buttons === 2 && fit.clipped.length === 0 && !fit.scrolls && (width !== 1200 || fit.path.length > 24);
      const fit = await harness
        .waitFor(`the quarantine table at ${width} px`, async () => {
          const now = await tableFit();
          return fits(now) ? now : null;
        }, 10_000)
        .catch(() => tableFit());
      check(`the quarantine table fits at ${width} px in ${language}`, fit.buttons === 2 && fit.clipped.length === 0 && !fit.scrolls, JSON.stringify(fit));
      if (width === 1200) check("the quarantine path uses the room it has", fit.path.length > 24, JSON.stringify(fit));
    }
    await session.invoke("delete_quarantined", { id: (await quarantined())[0].id });
    writeFileSync(planted, EICAR);

    if (shots) {
      // One held file, so the quarantine page shows its table.
      await session.invoke("quarantine_threat", { path: planted, signatureName: held[0].signature_name, severity: held[0].severity, fileHash: held[0].file_hash });
      await session.invoke("add_exclusion", { kind: "path", value: planted });
      await capturePages(session, {
        folder: shots,
        labels: ["Dashboard", "Quarantine", "Investigator", "Exclusions"],
        open,
        ready: async (label) => {
          if (label !== "Quarantine") return;
          await harness.waitFor("the quarantine row", async () => ((await text("main tbody")) ?? "").includes("eicar.com"));
        },
        check,
      });
    }
  } finally {
    await session.close();
  }
});
