#!/usr/bin/env node
// The Datasets screen's "Next page" in headless Chromium against the release test host: from the
// click to the records table showing the next page of 500 records of 10 fields (its rows drawn,
// then styled and laid out as the next frame paints them), against the same page's fetch and
// NDJSON parse alone (the front end's own reader, in the same page, over the same connection
// rules), interleaved in one run. Prints the medians, the ratio of the page shown to the page
// fetched (the goal: at most 1.5) and, beside it, the ratio of the rows drawn alone.
//
//   node bench/frontend/records_bench.mjs [rounds]
//
// QVR_SHELL_TESTHOST names the host program (default build/release/shell/qvr-shell-testhost).

import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromiumProgram, madeDataset, median, openPage, playwright, skipWhenMissing, startHost, stopHost } from "./bench_host.mjs";

const rounds = Number(process.argv[2] ?? 25);
const kGoal = 1.5;
const kRecords = 1_500;
const kPage = 500;

skipWhenMissing("records_bench");
const { chromium } = createRequire(import.meta.url)(playwright);

function row(i) {
  return {
    id: i, region: `r${i % 5}`, product: `product ${i % 17}`, quantity: i % 9, price: i + 0.25,
    channel: i % 2 ? "shop" : "web", rep: `rep ${i % 7}`, week: 1 + (i % 52), note: `note ${i}`, score: (i * 37) % 101,
  };
}
const kFields = Object.entries(row(1)).map(([name, value]) => ({ name, type: typeof value === "number" ? "number" : "text" }));

const folder = mkdtempSync(join(tmpdir(), "records-bench-"));
const world = await startHost(folder);
let browser;
try {
  const id = await madeDataset(world, "Orders", kFields, Array.from({ length: kRecords }, (_, i) => row(i + 1)));

  browser = await chromium.launch({ executablePath: chromiumProgram, args: ["--no-sandbox"] });
  const page = await openPage(browser, world);
  await page.goto(`${world.pages}/#/datasets/${id}?owner=7`);
  await page.locator(".records-place").filter({ hasText: "Page 1: records 1–500" }).waitFor();

  // One "Next page" timed until the place line names page 2, which the screen sets once the
  // table has drawn the page's rows, and the page's style and layout are worked out for them (what
  // the next frame paints); then back to page 1, untimed.
  const shown = () => page.evaluate(async () => {
    const place = document.querySelector(".dataset-records .records-place");
    const turned = (want) => new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        if (place.textContent.startsWith(want)) {
          watch.disconnect();
          const drawn = performance.now();
          void document.body.offsetHeight;
          resolve([drawn, performance.now()]);
        }
      });
      watch.observe(place, { childList: true, characterData: true, subtree: true });
    });
    const start = performance.now();
    const reached = turned("Page 2:");
    document.querySelector(".records-next").click();
    const [drawn, laidOut] = await reached;
    const back = turned("Page 1:");
    document.querySelector(".records-previous").click();
    await back;
    const cells = document.querySelectorAll('.dataset-records .vtable-row[data-index="0"] .vtable-cell');
    return { drawnMs: drawn - start, ms: laidOut - start, drawn: cells.length };
  });

  // The same page read and parsed alone: the records route at the next page's cursor and the
  // first page's version, through the front end's API module.
  const fetched = () => page.evaluate(async ({ id, limit }) => {
    const { connectApi } = await import("/js/api.js");
    const api = await connectApi();
    let trailer = null;
    for await (const line of api.ndjson(`/datasets/${id}/records`, { owner: 7, query: { cursor: "0", limit: "1" } })) {
      if (line.__next) trailer = line.__next;
    }
    const query = { cursor: String(limit), limit: String(limit), manifestVersion: String(trailer.manifestVersion) };
    const start = performance.now();
    const rows = [];
    for await (const line of api.ndjson(`/datasets/${id}/records`, { owner: 7, query })) rows.push(line);
    return { ms: performance.now() - start, rows: rows.length };
  }, { id, limit: kPage });

  for (let i = 0; i < 3; i += 1) {
    await shown();
    await fetched();
  }
  const screen = [];
  const drawnOnly = [];
  const alone = [];
  for (let i = 0; i < rounds; i += 1) {
    const s = await shown();
    const f = await fetched();
    if (s.drawn !== kFields.length + 1) throw new Error(`the table drew ${s.drawn} cells in its first row`);
    if (f.rows !== kPage + 1) throw new Error(`the page read ${f.rows} lines`);
    screen.push(s.ms);
    drawnOnly.push(s.drawnMs);
    alone.push(f.ms);
  }
  const shownMs = median(screen);
  const aloneMs = median(alone);
  const ratio = shownMs / aloneMs;
  const line = (what, values) =>
    console.log(`  ${what.padEnd(34)} median ${median(values).toFixed(2)} ms (worst ${Math.max(...values).toFixed(2)} ms)`);
  console.log(`records_bench: ${kPage} records of ${kFields.length} fields, ${rounds} rounds`);
  line("next page drawn in the table", drawnOnly);
  line("next page drawn and laid out", screen);
  line("same page fetched and parsed", alone);
  console.log(`  ratio ${ratio.toFixed(2)} (goal at most ${kGoal})${ratio <= kGoal ? "" : " MISSED"};` +
              ` drawn alone ${(median(drawnOnly) / aloneMs).toFixed(2)}`);
} finally {
  await browser?.close();
  await stopHost(world);
  rmSync(folder, { recursive: true, force: true });
}
