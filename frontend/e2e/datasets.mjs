// The Datasets screen as a user meets it: the library's list with a name made of markup shown as
// text, a dataset's records paged forward and back (page 3 equal to what Python read of the
// records route, every column inside the table at 1024 pixels, the steps shut while a slow read
// is under way), the history after an edit read on by its cursor header, "Refresh now" of a kept
// copy and the refusals the API and the program answer.

import { expectEqual, localApi, runScenario } from "./support.mjs";

await runScenario(async ({ context: ctx, page, open, check }) => {
  const firstRowCells = page.locator('.dataset-records .vtable-row[data-index="0"] .vtable-cell');

  /// The text the records table shows for a value of the route's row.
  function cellText(value) {
    if (value === null || value === undefined) return "";
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }

  async function firstRow() {
    return firstRowCells.allTextContents();
  }

  async function waitForPlace(text) {
    await page.waitForFunction(
      ([selector, want]) => document.querySelector(selector)?.textContent === want,
      [".dataset-records .records-place", text],
    );
  }

  const api = localApi(ctx);

  const paged = ctx.paged;
  // A name of markup that became an element would open this; none may open all along.
  let dialogs = 0;
  page.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.dismiss();
  });
  const columns = ["__rowId", ...Object.keys(paged.pageThreeFirst).filter((k) => !k.startsWith("__"))];

  await check("the list shows the library's datasets and a name of markup as its text", async () => {
    await open(`#/datasets?owner=${ctx.owner}`);
    const links = page.locator("#screen .vtable-row a");
    await links.filter({ hasText: ctx.bound.name }).waitFor();
    const names = await links.allTextContents();
    for (const name of [paged.name, ctx.hostile.name, ctx.bound.name]) {
      if (!names.includes(name)) throw new Error(`the list lacks ${JSON.stringify(name)}: ${JSON.stringify(names)}`);
    }
    if ((await page.locator("#screen img").count()) !== 0) throw new Error("the name became an image");
    const href = await links.filter({ hasText: ctx.hostile.name }).getAttribute("href");
    if (href !== `#/datasets/${ctx.hostile.id}?owner=${ctx.owner}`) throw new Error(`its link is ${href}`);
    // The dataset's own screen shows the name as its heading, as text too.
    await links.filter({ hasText: ctx.hostile.name }).click();
    await page.locator(".dataset-name").filter({ hasText: ctx.hostile.name }).waitFor();
    if ((await page.locator("#screen img").count()) !== 0) throw new Error("the heading became an image");
    if (dialogs !== 0) throw new Error(`${dialogs} dialogs opened`);
  });

  await check("the records go forward by the cursor to page 3, equal to the route's, and back", async () => {
    await open(`#/datasets?owner=${ctx.owner}`);
    await page.locator("#screen .vtable-row a").filter({ hasText: paged.name }).click();
    await waitForPlace("Page 1: records 1–500");
    const pageOne = await firstRow();
    if (pageOne[0] !== "1") throw new Error(`page 1 begins with row ${pageOne[0]}`);
    // At 1024 pixels every one of the ten fields' columns shows inside the table, none cut off.
    const outside = await page.locator(".dataset-records .vtable").evaluate((table) => {
      const edge = table.getBoundingClientRect().right;
      const cells = table.querySelectorAll('.vtable-head .vtable-cell, .vtable-row[data-index="0"] .vtable-cell');
      return [...cells].filter((c) => c.getBoundingClientRect().right > edge + 0.5).map((c) => c.textContent);
    });
    expectEqual(outside, [], "the cells past the table's right edge");
    const next = page.locator(".records-next");
    const previous = page.locator(".records-previous");
    if (!(await previous.isDisabled())) throw new Error("page 1 has a previous page");
    await next.click();
    await waitForPlace("Page 2: records 501–1000");
    const pageTwo = await firstRow();
    // The rows drawn below the view for a scroll to find are filled once the view's frame is
    // painted: they then show records 511 and 512, and no row still shows one of page 1's.
    const drawn = await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll(".dataset-records .vtable-row")];
      const shown = rows.map((r) => `${r.dataset.index}:${r.firstElementChild.textContent}`);
      return shown.length === 12 && shown.every((s, i) => s === `${i}:${501 + i}`) && shown;
    });
    expectEqual((await drawn.jsonValue()).slice(10), ["10:511", "11:512"], "the rows below the view");
    await next.click();
    await waitForPlace(`Page 3: records 1001–${paged.records}`);
    expectEqual(await firstRow(), columns.map((c) => cellText(paged.pageThreeFirst[c])), "page 3's first row against the route's");
    // Each column is as wide as its values: every value of the row shows whole, its price's seven
    // characters too, none cut short to "…" (a cut text lays out as the part shown and the "…").
    const cut = await firstRowCells.evaluateAll((cells) => cells.filter((cell) => {
      if (cell.textContent === "") return false;
      const text = document.createRange();
      text.selectNodeContents(cell);
      const style = getComputedStyle(cell);
      const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return text.getClientRects().length !== 1 || text.getBoundingClientRect().width > room + 0.5;
    }).map((cell) => cell.textContent));
    expectEqual(cut, [], "the values of page 3's first row cut short");
    const headers = await page.locator(".dataset-records .vtable-head .vtable-cell").allTextContents();
    expectEqual(headers, ["Row", ...columns.slice(1)], "the columns");
    if (!(await next.isDisabled())) throw new Error("the last page has a next page");
    // Scrolled to its end, the table's refilled rows show the page's last records.
    await page.locator(".dataset-records .vtable-body").evaluate((b) => { b.scrollTop = b.scrollHeight; });
    const lastIndex = paged.records - 1001;
    const lastRow = page.locator(`.dataset-records .vtable-row[data-index="${lastIndex}"] .vtable-cell`);
    await lastRow.first().waitFor();
    expectEqual((await lastRow.allTextContents()).slice(0, 2), [String(paged.records), String(paged.records)], "the last record");
    await previous.click();
    await waitForPlace("Page 2: records 501–1000");
    expectEqual(await firstRow(), pageTwo, "page 2's first row the second time");
    await previous.click();
    await waitForPlace("Page 1: records 1–500");
    expectEqual(await firstRow(), pageOne, "page 1's first row the second time");
  });

  await check("a read of the records that is slow to answer shuts both steps until its page is shown", async () => {
    // Held until the steps show the wait, then let through: the page it answers opens them again.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const records = (url) => url.pathname.endsWith(`/datasets/${paged.id}/records`);
    await page.route(records, async (route) => {
      await held;
      await route.continue();
    });
    try {
      await page.locator(".records-next").click();
      await page.locator(".records-next:disabled").waitFor();
      if (!(await page.locator(".records-previous").isDisabled())) throw new Error("the previous step is open while the page is read");
      release();
      await waitForPlace("Page 2: records 501–1000");
      if ((await page.locator(".dataset-records button:disabled").count()) !== 0) throw new Error("a step stays shut on page 2");
    } finally {
      release();
      await page.unroute(records);
    }
    await page.locator(".records-previous").click();
    await waitForPlace("Page 1: records 1–500");
  });

  await check("the history shows a replaced version after an edit and reads on by its cursor", async () => {
    const history = page.locator(".dataset-history");
    await history.locator(".message").filter({ hasText: "No record of this dataset has been changed." }).waitFor();
    // One edit of row 3, then 54 more of other rows: more than one page of the history's 50.
    const edits = [{ operationId: "e1", recordId: 3, fields: { region: "Edited" } }];
    for (let i = 0; i < 54; i += 1) edits.push({ operationId: `m${i}`, recordId: 100 + i, fields: { score: 1000 + i } });
    const committed = await api("POST", `/datasets/${paged.id}/commit`, edits);
    if (committed.receipts?.length !== 55 || JSON.stringify(committed).includes("rejected")) {
      throw new Error(`the edit was not applied: ${JSON.stringify(committed)}`);
    }
    await history.locator(".history-reload").click();
    await page.waitForFunction(() => document.querySelector(".dataset-history .vtable")?.dataset.count === "50");
    const older = history.locator(".history-older");
    if (!(await older.isVisible())) throw new Error("the history shows no way to older changes");
    await older.click();
    await page.waitForFunction(() => document.querySelector(".dataset-history .vtable")?.dataset.count === "55");
    if (await older.isVisible()) throw new Error("the whole history still offers older changes");
    // The oldest change is the first edit: row 3 as it was before it.
    const body = history.locator(".vtable-body");
    await body.evaluate((b) => { b.scrollTop = b.scrollHeight; });
    const last = history.locator('.vtable-row[data-index="54"] .vtable-cell');
    await last.first().waitFor();
    const cells = await last.allTextContents();
    if (cells[1] !== "3" || cells[2] !== "1" || !cells[3].includes("region: r3") || cells[4] !== "e1") {
      throw new Error(`the oldest change reads ${JSON.stringify(cells)}`);
    }
  });

  await check("a refusal shows its code and message", async () => {
    // The paged dataset has no source: "Refresh now" is refused by the program.
    await page.locator(".refresh-now").click();
    const refused = page.locator('.dataset-refresh .message[data-kind="error"]');
    await refused.waitFor();
    const text = await refused.textContent();
    if ((await refused.getAttribute("data-code")) !== "notRefreshable"
        || !text.includes("This dataset isn't a kept copy of a database read on this computer.")) {
      throw new Error(`the refusal reads ${JSON.stringify(text)}`);
    }
    // A dataset the library does not hold: the API's refusal.
    await open(`#/datasets/999999?owner=${ctx.owner}`);
    const missing = page.locator('#screen > .message[data-kind="error"]');
    await missing.waitFor();
    const code = await missing.getAttribute("data-code");
    if (!code || !(await missing.textContent()).includes("999999")) {
      throw new Error(`a missing dataset reads ${JSON.stringify(await missing.textContent())} (${code})`);
    }
  });

  await check('"Refresh now" of the kept copy shows "Refreshed" and the rows psql counts', async () => {
    await open(`#/datasets/${ctx.bound.id}?owner=${ctx.owner}`);
    await waitForPlace("Page 1: no records");
    await page.locator('.refresh-state dd[data-key="lastStatus"]').filter({ hasText: "never" }).waitFor();
    await page.locator(".refresh-now").click();
    await page.locator('.dataset-refresh .message[data-kind="ok"]').filter({ hasText: /^Refreshed$/ }).waitFor();
    await page.locator('.refresh-state dd[data-key="lastStatus"]').filter({ hasText: /^ok$/ }).waitFor();
    const rows = await page.locator('.refresh-state dd[data-key="lastRows"]').textContent();
    expectEqual(rows, String(ctx.bound.sourceRows), "the rows read against psql's count");
    await waitForPlace(`Page 1: records 1–${ctx.bound.sourceRows}`);
  });

  await check("no dialog opened", async () => {
    if (dialogs !== 0) throw new Error(`${dialogs} dialogs opened`);
  });
});
