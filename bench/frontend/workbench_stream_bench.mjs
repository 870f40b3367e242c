#!/usr/bin/env node
// The Query Workbench streaming a run of 1,000,000 rows of 4 columns into its tables in headless
// Chromium against the release test host, from the click on "Run" until the last row is counted
// in the tables, against curl reading the same POST "/v1/query" to nothing, interleaved in one
// run. The desktop cuts one result at 100,000 rows, so the script is ten SELECTs of 100,000 rows
// each (a join of 1,000 rows with 100 under one key). Prints the medians, the rate ratio of the
// page to curl (the goal: at least 0.5) and the page's JavaScript heap once the rows are held
// (the goal: under 256 MB).
//
//   node bench/frontend/workbench_stream_bench.mjs [rounds]
//
// QVR_SHELL_TESTHOST names the host program (default build/release/shell/qvr-shell-testhost).

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { apiCall, apiHeaders, chromiumProgram, madeDataset, median, openPage, playwright, skipWhenMissing, startHost, stopHost } from "./bench_host.mjs";

const rounds = Number(process.argv[2] ?? 3);
const kGoal = 0.5;
const kHeapGoalBytes = 256 * 1024 * 1024;
const kResults = 10;
const kRowsEach = 100_000;
const kRows = kResults * kRowsEach;

skipWhenMissing("workbench_stream_bench", [["curl", spawnSync("curl", ["--version"]).status === 0, "curl"]]);
const { chromium } = createRequire(import.meta.url)(playwright);

const statement = "SELECT x.[a], x.[b], x.[c], y.[d] FROM [Big] x JOIN [Small] y ON x.[k] = y.[k]";
const script = Array.from({ length: kResults }, () => statement).join("\n");

const folder = mkdtempSync(join(tmpdir(), "workbench-bench-"));
const world = await startHost(folder);
let browser;
try {
  await madeDataset(world, "Big", [
    { name: "k", type: "number" }, { name: "a", type: "number" }, { name: "b", type: "text" }, { name: "c", type: "number" },
  ], Array.from({ length: 1_000 }, (_, i) => ({ k: 1, a: i, b: `item ${i}`, c: i * 0.25 })));
  await madeDataset(world, "Small", [{ name: "k", type: "number" }, { name: "d", type: "number" }],
    Array.from({ length: kRowsEach / 1_000 }, (_, i) => ({ k: 1, d: i })));

  // curl's session, its body in a file, the answer to nothing; timed from its start to its end.
  const session = (await apiCall(world, "POST", "query/sessions", "")).sessionId;
  const bodyFile = join(folder, "body.json");
  writeFileSync(bodyFile, JSON.stringify({ sessionId: session, text: script }));
  const curlArgs = ["-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-X", "POST", "--data-binary", `@${bodyFile}`,
    ...Object.entries(apiHeaders(world)).flatMap(([n, v]) => ["-H", `${n}: ${v}`]), `${world.api}/v1/query?owner=7`];
  const curled = () => new Promise((resolve, reject) => {
    const start = performance.now();
    const curl = spawn("curl", curlArgs, { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    curl.stdout.on("data", (d) => (out += d));
    curl.on("exit", (code) => {
      const ms = performance.now() - start;
      const [status, bytes] = out.split(" ");
      if (code !== 0 || status !== "200") reject(new Error(`curl ended ${code} with ${out}`));
      else resolve({ ms, bytes: Number(bytes) });
    });
  });

  browser = await chromium.launch({ executablePath: chromiumProgram, args: ["--no-sandbox"] });
  const page = await openPage(browser, world);
  const cdp = await page.context().newCDPSession(page);
  await page.goto(`${world.pages}/#/account/workbench?owner=7`);
  await page.waitForFunction(() => document.querySelector(".workbench")?.dataset.session !== undefined);
  await page.locator(".editor-text").fill(script);

  // One run from the click until the tables count every row, which the screen shows once the
  // last line is taken and drawn.
  const streamed = () => page.evaluate(async (rows) => {
    const screen = document.querySelector(".workbench");
    const counted = () => [...document.querySelectorAll(".workbench-result .vtable")]
      .reduce((n, t) => n + Number(t.dataset.rows ?? 0), 0);
    delete screen.dataset.outcome;
    const ended = new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        if (screen.dataset.running === "false" && screen.dataset.outcome !== undefined) {
          watch.disconnect();
          resolve(performance.now());
        }
      });
      watch.observe(screen, { attributes: true });
    });
    const start = performance.now();
    document.querySelector(".workbench-run").click();
    const end = await ended;
    return { ms: end - start, outcome: screen.dataset.outcome, rows: counted(), want: rows };
  }, kRows);

  await curled();
  const page0 = await streamed();
  if (page0.outcome !== "done" || page0.rows !== kRows) throw new Error(`the page's run: ${JSON.stringify(page0)}`);
  const pageMs = [];
  const curlMs = [];
  let bytes = 0;
  let heap = 0;
  for (let i = 0; i < rounds; i += 1) {
    const c = await curled();
    const p = await streamed();
    if (p.outcome !== "done" || p.rows !== kRows) throw new Error(`round ${i + 1}: ${JSON.stringify(p)}`);
    await cdp.send("HeapProfiler.collectGarbage");
    heap = Math.max(heap, (await cdp.send("Runtime.getHeapUsage")).usedSize);
    bytes = c.bytes;
    pageMs.push(p.ms);
    curlMs.push(c.ms);
  }
  const ratio = median(curlMs) / median(pageMs);
  const line = (what, values) =>
    console.log(`  ${what.padEnd(36)} median ${median(values).toFixed(0)} ms, ${(kRows / median(values) * 1000).toFixed(0)} rows/s`);
  console.log(`workbench_stream_bench: ${kRows} rows of 4 columns in ${kResults} results, ${(bytes / 1048576).toFixed(1)} MB, ${rounds} rounds`);
  line("streamed into the Workbench's tables", pageMs);
  line("read by curl to nothing", curlMs);
  console.log(`  rate ratio ${ratio.toFixed(2)} (goal at least ${kGoal})${ratio >= kGoal ? "" : " MISSED"}`);
  console.log(`  JavaScript heap with the rows held ${(heap / 1048576).toFixed(1)} MB (goal under 256 MB)${heap < kHeapGoalBytes ? "" : " MISSED"}`);
} finally {
  await browser?.close();
  await stopHost(world);
  rmSync(folder, { recursive: true, force: true });
}
