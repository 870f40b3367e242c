// The Query Workbench as a user meets it: a GROUP BY typed and run shows the totals sqlite3 gives,
// a script naming an unknown column selects exactly that name in the editor (also after a line
// holding an emoji, which counts two UTF-16 units) and shows its line and text beside it, a long
// script cancelled stops and the tab runs the next script, 200,000 rows (two results, as the
// desktop cuts one at 100,000) and a read of 200,000 rows through a saved connection scroll with
// few row elements to their last rows (the read's as psql gives it), "Open in a window" hands the
// script to a Workbench window whose closing deletes its session, and the tab's session is
// deleted once the screen is left.

import { askFixture, expectEqual, headingIs, runScenario } from "./support.mjs";

await runScenario(async ({ context: ctx, browserContext, page, open, watch, check, screenshot }) => {
  const editor = page.locator(".editor-text");
  const screen = page.locator(".workbench");

  /// Types `text` as the script, runs it and waits for the run's end; gives its outcome.
  async function run(text) {
    await editor.fill(text);
    await page.locator(".workbench-run").click();
    await page.waitForFunction(() => {
      const s = document.querySelector(".workbench");
      return s?.dataset.running === "false" && s.dataset.outcome !== undefined;
    });
    return screen.getAttribute("data-outcome");
  }

  async function resultRows(section) {
    return section.locator(".vtable-row").evaluateAll((rows) =>
      rows
        .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
        .map((r) => [...r.querySelectorAll(".vtable-cell")].map((c) => c.textContent)));
  }

  let sessionId = null;

  await check("the screen opens a query session of its own", async () => {
    await open(`#/account/workbench?owner=${ctx.owner}&fromAsk=q1&side=local`);
    await headingIs(page, "Query Workbench");
    await page.waitForFunction(() => document.querySelector(".workbench")?.dataset.session !== undefined);
    sessionId = await screen.getAttribute("data-session");
    if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(sessionId)) {
      throw new Error(`the session is ${sessionId}`);
    }
    expectEqual(await screen.getAttribute("data-from-ask"), "q1", "the Ask question the tab came from");
  });

  await check("a GROUP BY over Regions shows East 2, North 7 and South 5, as sqlite3 totals them", async () => {
    const outcome = await run(
      "SELECT [region], SUM([amount]) AS [total] FROM [Regions] GROUP BY [region] ORDER BY [region]");
    expectEqual(outcome, "done", "the outcome");
    const section = page.locator(".workbench-result").first();
    const headers = await section.locator(".vtable-head .vtable-cell").allTextContents();
    expectEqual(headers, ["region", "total"], "the columns");
    expectEqual(await resultRows(section), ctx.totals.map(([region, total]) => [region, String(total)]), "the rows");
    expectEqual(await section.getAttribute("data-row-count"), "3", "the result's row count");
    expectEqual(await page.locator(".workbench-result").count(), 1, "the results");
    // A SELECT changes no row: its count is its table's, and no "rows affected" is told.
    const status = await page.locator(".workbench-status").textContent();
    if (!/^Done in \d+ ms: 3 rows$/.test(status)) throw new Error(`the status reads ${JSON.stringify(status)}`);
    expectEqual(await page.locator(".workbench-messages li").allTextContents(), [], "the messages");
    await screenshot("workbench-select");
    // The layer under the editor holds the same text, the keywords coloured.
    const layer = await page.locator(".editor-layer").textContent();
    expectEqual(layer, (await editor.inputValue()) + "\n", "the coloured layer's text");
    if ((await page.locator(".editor-layer .tok-keyword").count()) < 5) throw new Error("the keywords are not coloured");
  });

  await check("with plans asked for, the GROUP BY's plan shows its aggregate over the scan of Regions", async () => {
    await page.locator('input[name="includePlan"]').check();
    expectEqual(await run(
      "SELECT [region], SUM([amount]) AS [total] FROM [Regions] GROUP BY [region] ORDER BY [region]"), "done", "the outcome");
    const plan = page.locator(".workbench-plan");
    expectEqual(await plan.count(), 1, "the plans");
    const ops = await plan.locator("li[data-op]").evaluateAll((items) => items.map((i) => i.dataset.op));
    if (!ops.includes("Aggregate") || !ops.includes("Scan")) throw new Error(`the plan's steps are ${JSON.stringify(ops)}`);
    const scan = await plan.locator('li[data-op="Scan"]').first().evaluate((li) => li.firstChild.textContent);
    if (!scan.startsWith("Scan: Regions (5 rows")) throw new Error(`the scan reads ${scan}`);
    await page.locator('input[name="includePlan"]').uncheck();
    expectEqual(await run("SELECT COUNT(*) AS [n] FROM [Regions]"), "done", "the outcome without plans");
    expectEqual(await page.locator(".workbench-plan").count(), 0, "the plans when none were asked for");
    const status = await page.locator(".workbench-status").textContent();
    if (!/^Done in \d+ ms: 1 row$/.test(status)) throw new Error(`the status of one row reads ${JSON.stringify(status)}`);
    expectEqual(await page.locator(".workbench-result .workbench-count").allTextContents(), ["1 row"], "the result's count");
  });

  await check("statements that change rows tell how many, and a SELECT after them only its rows", async () => {
    expectEqual(await run("SELECT [region] INTO #r FROM [Regions]\nINSERT INTO #r VALUES ('West')\nSELECT COUNT(*) AS [n] FROM #r"), "done", "the outcome");
    expectEqual(await page.locator(".workbench-messages li").allTextContents(), ["(5 rows affected)", "(1 row affected)"], "the messages");
    expectEqual(await resultRows(page.locator(".workbench-result").first()), [["6"]], "the rows");
    const status = await page.locator(".workbench-status").textContent();
    if (!/^Done in \d+ ms: 1 row$/.test(status)) throw new Error(`the status reads ${JSON.stringify(status)}`);
    await screenshot("workbench-changes");
  });

  await check("an unknown column's error selects exactly its name and shows its line and text", async () => {
    const cases = [
      { script: "SELECT nope FROM [Regions]", name: "nope", line: 1 },
      { script: "SELECT 1 AS [x]\n-- 😀 before the mistake\nSELECT [region], [amonut]\nFROM [Regions]", name: "[amonut]", line: 3 },
      { script: "SELECT [region]\n  , [total😀] FROM [Regions]", name: "[total😀]", line: 2 },
    ];
    for (const c of cases) {
      expectEqual(await run(c.script), "error", `the outcome of ${JSON.stringify(c.script)}`);
      const selected = await editor.evaluate((area) => area.value.slice(area.selectionStart, area.selectionEnd));
      expectEqual(selected, c.name, `the selection in ${JSON.stringify(c.script)}`);
      const box = page.locator(".workbench-error");
      expectEqual(await box.getAttribute("data-line"), String(c.line), `the error's line in ${JSON.stringify(c.script)}`);
      const where = await box.locator(".workbench-error-where").textContent();
      if (!where.includes(`Line ${c.line}`)) throw new Error(`the error box says ${where}`);
      const text = await box.locator(".workbench-error-text").textContent();
      if (!text.includes("Unknown column") || !text.includes(c.name.replace(/^\[|\]$/g, ""))) {
        throw new Error(`the error's text is ${JSON.stringify(text)}`);
      }
    }
  });

  await check("a long script cancelled shows it stopped, and the tab runs the next script", async () => {
    const statement = "SELECT TOP 5 x.[a], y.[a] AS [b] FROM [Big] x JOIN [Big] y ON x.[k] = y.[k] ORDER BY y.[a] DESC, x.[a] DESC";
    await editor.fill(Array.from({ length: 8 }, () => statement).join("\n"));
    await page.locator(".workbench-run").click();
    await page.waitForFunction(() => document.querySelector(".workbench")?.dataset.running === "true");
    const cancel = page.locator(".workbench-cancel");
    await cancel.click();
    await page.waitForFunction(() => document.querySelector(".workbench")?.dataset.running === "false");
    expectEqual(await screen.getAttribute("data-outcome"), "cancelled", "the outcome");
    const status = await page.locator(".workbench-status").textContent();
    if (!status.startsWith("Cancelled after ")) throw new Error(`the status reads ${status}`);
    expectEqual(await page.locator(".workbench-error").getAttribute("data-code"), "50008", "the error's code");
    expectEqual(await page.locator(".workbench-error-text").textContent(), "Query was cancelled", "the error's text");
    if (!(await cancel.isDisabled())) throw new Error("Cancel is still offered");
    expectEqual(await run("SELECT COUNT(*) AS [n] FROM [Regions]"), "done", "the next run's outcome");
    expectEqual(await resultRows(page.locator(".workbench-result").first()), [["5"]], "the next run's rows");
    if (!(await page.locator(".workbench-error").isHidden())) throw new Error("the old error is still shown");
  });

  await check("200,000 rows in two results of the desktop's largest 100,000 scroll with few row elements", async () => {
    // "Big" holds a = 0…999 under one key, so its self-join holds every pair; each ordered result
    // keeps its first 100,000 pairs.
    const pairs = (order) =>
      `SELECT TOP 100000 x.[a], y.[a] AS [b] FROM [Big] x JOIN [Big] y ON x.[k] = y.[k] ORDER BY x.[a] ${order}, y.[a] ${order}`;
    expectEqual(await run(`${pairs("ASC")}\n${pairs("DESC")}`), "done", "the outcome");
    const expected = [
      { first: ["0", "0"], last: ["99", "999"] },
      { first: ["999", "999"], last: ["900", "0"] },
    ];
    const sections = page.locator(".workbench-result");
    expectEqual(await sections.count(), 2, "the results");
    for (let i = 0; i < 2; i += 1) {
      const section = sections.nth(i);
      expectEqual(await section.getAttribute("data-row-count"), "100000", `result ${i + 1}'s row count`);
      expectEqual(await section.locator(".vtable").getAttribute("data-rows"), "100000", `result ${i + 1}'s rows in its table`);
      const row = (index) => section.locator(`.vtable-row[data-index="${index}"] .vtable-cell`);
      expectEqual(await row(0).allTextContents(), expected[i].first, `result ${i + 1}'s first row`);
      const body = section.locator(".vtable-body");
      for (const at of [0.5, 1]) {
        await body.evaluate((b, f) => { b.scrollTop = (b.scrollHeight - b.clientHeight) * f; }, at);
        await body.evaluate((b) => new Promise((resolve) => requestAnimationFrame(() => resolve(b.scrollTop))));
        const n = await page.locator(".vtable-row").count();
        if (n > 300) throw new Error(`${n} row elements are in the page`);
      }
      await row(99_999).first().waitFor();
      expectEqual(await row(99_999).allTextContents(), expected[i].last, `result ${i + 1}'s last row`);
    }
    const status = await page.locator(".workbench-status").textContent();
    if (!status.includes("200,000 rows in 2 results")) throw new Error(`the status reads ${status}`);
  });

  await check("a read of 200,000 rows through the connection scrolls with few row elements to psql's last row", async () => {
    await page.locator(".workbench-source summary").click();
    await page.locator('.workbench-source select[name="connection"]').selectOption(ctx.source.connection);
    await page.locator('.workbench-source input[name="object"]').fill(ctx.source.table);
    await page.locator('.workbench-source input[name="columns"]').fill("id, label");
    await page.locator(".source-read").click();
    await page.waitForFunction(
      (rows) => (document.querySelector(".workbench-read")?.dataset.rowCount === String(rows)
        && document.querySelector(".workbench-status")?.textContent.startsWith("Read "))
        || document.querySelector('.workbench-source .message[data-kind="error"]') !== null,
      ctx.source.rows);
    const failure = page.locator('.workbench-source .message[data-kind="error"]');
    if ((await failure.count()) > 0) throw new Error(`the read failed: ${await failure.textContent()}`);
    expectEqual(await page.locator(".workbench-read .vtable").getAttribute("data-rows"), String(ctx.source.rows), "the rows in the table");
    expectEqual(await page.locator(".workbench-result").count(), 1, "the tables: the read's alone");
    const body = page.locator(".workbench-read .vtable-body");
    for (const at of [0.5, 1]) {
      await body.evaluate((b, f) => { b.scrollTop = (b.scrollHeight - b.clientHeight) * f; }, at);
      await body.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      const n = await page.locator(".vtable-row").count();
      if (n > 300) throw new Error(`${n} row elements are in the page`);
    }
    const lastRow = page.locator(`.workbench-read .vtable-row[data-index="${ctx.source.rows - 1}"] .vtable-cell`);
    await lastRow.first().waitFor();
    expectEqual(await lastRow.allTextContents(), ctx.source.last, "the last row against psql's");
    const status = await page.locator(".workbench-status").textContent();
    if (!status.startsWith("Read 200,000 rows")) throw new Error(`the status reads ${status}`);
  });

  /// Whether session `id` is gone: the API answers a ping of it 404.
  async function pingStatus(id) {
    const ping = await fetch(`http://127.0.0.1:${ctx.apiPort}/v1/query/sessions/${id}/ping?owner=${ctx.owner}`, {
      method: "POST",
      headers: { authorization: `Bearer ${ctx.launchKey}`, "x-requested-with": "qzd", origin: new URL(ctx.pages).origin },
    });
    return ping.status;
  }

  await check("Open in a window hands the script to a Workbench window, and that window's closing deletes its session", async () => {
    const script = "SELECT COUNT(*) AS [handed] FROM [Regions] -- 😀 é";
    await editor.fill(script);
    const told = askFixture(null);
    await page.locator(".workbench-window").click();
    // The test tells the address the shell gave the window it made.
    const url = await told;
    const match = /^index\.html#\/account\/workbench\?fromAsk=([0-9a-f]{32})&owner=(\d+)&side=local$/.exec(url);
    if (match === null) throw new Error(`the window's address is ${url}`);
    expectEqual(match[2], String(ctx.owner), "the window's library");
    const second = await watch(await browserContext.newPage());
    await second.goto(new URL("/" + url, ctx.pages).href);
    await headingIs(second, "Query Workbench");
    await second.waitForFunction(() => document.querySelector(".workbench")?.dataset.session !== undefined);
    expectEqual(await second.locator(".editor-text").inputValue(), script, "the handed script");
    expectEqual(await second.locator(".workbench").getAttribute("data-handed"), "true", "the screen's word that it was handed one");
    const left = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("qvr-ask:")));
    expectEqual(left, [], "the questions still waiting once taken");
    const secondSession = await second.locator(".workbench").getAttribute("data-session");
    expectEqual(await pingStatus(secondSession), 200, "a ping of the new window's session while it is open");
    await second.close({ runBeforeUnload: true });
    // The delete is sent as the page goes; the API answers it soon after.
    let status = 200;
    for (let i = 0; i < 100 && status !== 404; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      status = await pingStatus(secondSession);
    }
    expectEqual(status, 404, "a ping of the closed window's session");
    expectEqual(await pingStatus(sessionId), 200, "a ping of the first tab's session, still open");
  });

  await check("leaving the screen deletes its session", async () => {
    const deleted = page.waitForResponse((r) => r.request().method() === "DELETE" && r.url().includes(sessionId));
    await page.evaluate((owner) => { window.location.hash = `#/datasets?owner=${owner}`; }, ctx.owner);
    await headingIs(page, "Datasets");
    expectEqual((await deleted).status(), 204, "the session's delete");
    expectEqual(await pingStatus(sessionId), 404, "a ping of the left tab's session");
  });

  await check("a question of a cloud workspace, on a desktop without the cloud, says so and opens no session", async () => {
    await page.evaluate(() => { window.location.hash = "#/account/workbench?fromAsk=ab12&owner=77"; });
    await headingIs(page, "Query Workbench");
    const line = page.locator("#screen .message[data-kind=error]");
    await line.waitFor();
    expectEqual(
      await line.textContent(),
      "cloud This question belongs to a workspace in the cloud, and this desktop works without the cloud services.",
      "the screen's message",
    );
    expectEqual(await page.locator(".workbench").count(), 0, "a Workbench drawn without a place to run");
  });
});
