// A dataset's write-back settings as a new user meets them: from the dataset's screen, whose rows
// can't be changed yet, to its write-back settings; the key field saved, a form without its table
// and one that binds a column twice refused with what is wrong, then a table action defined with
// the fields bound; on to Approvals, where the action is reviewed and approved; back on the
// dataset's screen a price edited and sent, the row read by psql (asked of the browser test), the
// screen saying the source changed, and "Refresh now" reading the new price into the dataset; at
// last the key fields saved again with the action kept, the action changed and then removed. The
// stored settings are read beside the page over the local API; each screen changed is kept as a
// screenshot.

import { join } from "node:path";

import { askFixture, expectEqual, headingIs, localApi, runScenario } from "./support.mjs";

await runScenario(async ({ context: ctx, page, open, check }) => {
  const api = localApi(ctx);
  const datasetHash = `#/datasets/${ctx.dataset.id}?owner=${ctx.owner}`;
  /// Keeps the screen as it stands, whole: the window grows for the picture to the height the
  /// screen scrolls to, then goes back.
  async function shoot(name) {
    const viewport = page.viewportSize();
    const height = await page.evaluate(() => document.getElementById("app").scrollHeight);
    await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
    await page.screenshot({ path: join(ctx.artifacts, `writeback-settings-${name}.png`) });
    await page.setViewportSize(viewport);
  }
  const stored = async () => (await api("GET", `/datasets/${ctx.dataset.id}/manifest`)).schema.writeback ?? null;

  async function errorLine(selector) {
    const line = page.locator(`${selector} .message[data-kind="error"]`);
    await line.waitFor();
    return [await line.getAttribute("data-code"), await line.textContent()];
  }

  /// The cells (id, price) of the records shown, by id: a refresh reads the rows in the order
  /// the source gives them, and an updated row may come last.
  async function prices() {
    await page.locator(".dataset-records .vtable-row").first().waitFor();
    const shown = await page.locator(".dataset-records .vtable-row").evaluateAll((rows) =>
      rows.map((row) => [row.children[1].textContent, row.children[2].textContent]));
    return shown.sort((a, b) => Number(a[0]) - Number(b[0]));
  }

  await check("the dataset's screen says its rows can't be changed and leads to its write-back settings", async () => {
    await open(datasetHash);
    await headingIs(page, "Datasets");
    expectEqual(await prices(), [["1", "10"], ["2", "20"], ["3", "30"]], "the rows read from the source");
    const hint = await page.locator(".dataset-writeback .hint").textContent();
    if (!hint.includes("can't be changed here")) throw new Error(`the hint reads ${hint}`);
    await page.locator(".dataset-writeback a.writeback-settings-link").click();
    await headingIs(page, "Write-back settings");
    expectEqual(new URL(page.url()).hash, `#/datasets/${ctx.dataset.id}/writeback?owner=${ctx.owner}`, "the address");
    await page.locator(".writeback-actions td").filter({ hasText: "This dataset has no write actions yet" }).waitFor();
    expectEqual(await page.locator(".dataset-name").textContent(), ctx.dataset.name, "the title");
    expectEqual(await page.locator('select[name="connection"]').inputValue(), ctx.connectionId, "the connection offered");
    await shoot("1-empty");
  });

  await check("the key field is saved, and an action without its table is refused before it is sent", async () => {
    await page.locator('.writeback-keys input[name="id"]').check();
    await page.locator(".keys-save").click();
    await page.locator('.writeback-keys .message[data-kind="ok"]').filter({ hasText: "Saved: rows are picked by id." }).waitFor();
    expectEqual((await stored()).keyFields, ["id"], "the key fields stored");
    await page.locator('.action-form input[name="name"]').fill(ctx.action);
    let sent = 0;
    const counting = (request) => { if (request.url().includes("/writeback/external")) sent += 1; };
    page.on("request", counting);
    await page.locator(".action-save").click();
    expectEqual(await errorLine(".writeback-action-form"), ["invalid", "invalid Name the table the action writes to."], "the refusal");
    page.off("request", counting);
    expectEqual(sent, 0, "requests sent for the refused form");
  });

  await check("a column bound twice is refused by the program with its sentence, and nothing is stored", async () => {
    await page.locator('.action-form input[name="object"]').fill(ctx.table);
    await page.locator(".bindings-suggest").click();
    const bound = () => page.locator(".binding-row").evaluateAll((rows) => rows.map((row) =>
      [row.querySelector('[name="parameter"]').value, row.querySelector('[name="source"]').value, row.querySelector('[name="field"]').value]));
    expectEqual(await bound(), [["price", "new", "price"], ["note", "new", "note"], ["id", "key", "id"]], "the fields bound");
    // The note is no column this action writes: its binding is turned into a second price.
    await page.locator('.binding-row input[name="parameter"]').nth(1).fill("price");
    await page.locator(".action-save").click();
    const [code, text] = await errorLine(".writeback-action-form");
    expectEqual([code, text], ["invalid", `invalid '${ctx.action}': parameter 'price' is bound twice`], "the program's refusal");
    expectEqual((await stored()).actions, [], "the actions stored");
    await shoot("2-refused");
  });

  await check("the action is saved through the desktop's route with its table, keys and bindings", async () => {
    await page.locator(".binding-row").nth(1).locator(".binding-remove").click();
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && new URL(r.url()).pathname.endsWith(`/datasets/${ctx.dataset.id}/writeback/external`)),
      page.locator(".action-save").click(),
    ]);
    expectEqual(JSON.parse(request.postData()).action.bindings.map((b) => b.parameter), ["price", "id"], "the bindings sent");
    await page.locator('.writeback-action-form .message[data-kind="ok"]').waitFor();
    const row = page.locator(".writeback-actions tr[data-action-id]");
    await row.waitFor();
    const writes = await row.locator('td[data-key="writes"]').textContent();
    expectEqual(writes, `update, table ${ctx.table} through ${ctx.connectionId}`, "the listed action");
    const [action] = (await stored()).actions;
    expectEqual([action.name, action.operation, action.target, action.keys, action.bindings, action.enabled],
      [ctx.action, "update", { kind: "table", connectionId: ctx.connectionId, object: { name: ctx.table, type: "table" } }, ["id"],
        [{ parameter: "price", source: "new", field: "price" }, { parameter: "id", source: "key", field: "id" }], true], "the stored action");
    if (!/^[0-9a-f]{32}$/.test(action.actionId)) throw new Error(`the action's id is ${action.actionId}`);
    expectEqual(await row.getAttribute("data-action-id"), action.actionId, "the row's action");
    await shoot("3-saved");
  });

  await check("Approvals shows the saved action reviewed, links back to the settings and approves it", async () => {
    const actionId = (await stored()).actions[0].actionId;
    await page.locator(".writeback-next a.saved-approvals").click();
    await headingIs(page, "Approvals");
    const facts = page.locator(".review-facts");
    await facts.waitFor();
    expectEqual(await page.locator('select[name="action"]').inputValue(), actionId, "the action chosen");
    expectEqual(await facts.getAttribute("data-approved"), "false", "approved before");
    const statement = await page.locator(".action-review-card pre.statement").textContent();
    if (!/update/i.test(statement) || !statement.includes(ctx.table.split(".")[1])) throw new Error(`the statement reads ${statement}`);
    expectEqual(await page.locator(".approval-review a.writeback-settings-link").getAttribute("href"),
      `#/datasets/${ctx.dataset.id}/writeback?owner=${ctx.owner}&connection=${ctx.connectionId}`, "the link to the settings");
    await shoot("4-approvals");
    await page.locator(".review-approve").click();
    await page.waitForFunction(() => document.querySelector('.review-facts[data-approved="true"]') !== null);
    await page.locator(`.approved-actions tr[data-action-id="${actionId}"]`).waitFor();
  });

  await check("an edited price is written to the source, and the screen says the dataset's copy is behind", async () => {
    await open(datasetHash);
    await headingIs(page, "Datasets");
    const rows = page.locator(".dataset-records .vtable-row");
    await rows.first().waitFor();
    const row = rows.filter({ has: page.locator(".vtable-cell:nth-child(2)", { hasText: new RegExp(`^${ctx.edit.id}$`) }) });
    await row.locator(".vtable-cell").nth(2).dblclick();
    await page.locator(".cell-editor").fill(String(ctx.edit.price));
    await page.locator(".cell-editor").press("Enter");
    expectEqual(await page.locator(".writeback-count").textContent(), "1 row changed", "the change counted");
    await page.locator(".writeback-send").click();
    await page.waitForFunction(() => ["succeeded", "partial", "failed"].includes(document.querySelector(".writeback-run")?.dataset.status));
    const summary = await page.locator(".writeback-summary").textContent();
    expectEqual(await page.locator(".writeback-run").getAttribute("data-status"), "succeeded", `the run (${summary})`);
    expectEqual(await askFixture("E2E TABLE ROWS"), `1=10,2=${ctx.edit.price},3=30`, "the table as psql reads it");
    const hint = page.locator(".source-changed");
    await hint.waitFor();
    expectEqual(await hint.locator("p").textContent(),
      "The source changed: this dataset still shows the rows it read before the write-back. Refresh now", "the hint");
    expectEqual(await prices(), [["1", "10"], ["2", "20"], ["3", "30"]], "the copy before its refresh");
    await shoot("5-source-changed");
  });

  await check('"Refresh now" reads the new price into the dataset and the hint goes', async () => {
    await page.locator(".source-changed .source-refresh").click();
    await page.locator(".source-changed").waitFor({ state: "hidden" });
    await page.locator('.dataset-writeback .message[data-kind="ok"]').filter({ hasText: /^Refreshed$/ }).waitFor();
    await page.waitForFunction((want) => [...document.querySelectorAll(".dataset-records .vtable-row")]
      .some((row) => row.children[2]?.textContent === want), String(ctx.edit.price));
    expectEqual(await prices(), [["1", "10"], ["2", String(ctx.edit.price)], ["3", "30"]], "the copy after its refresh");
    await page.locator('.refresh-state dd[data-key="lastStatus"]').filter({ hasText: /^ok$/ }).waitFor();
    await shoot("6-refreshed");
  });

  await check("an action changed on the settings keeps its id and place, and the key fields saved again keep it", async () => {
    const before = (await stored()).actions;
    await page.locator(".dataset-writeback a.writeback-settings-link").click();
    await headingIs(page, "Write-back settings");
    await page.locator(".writeback-actions tr[data-action-id]").waitFor();
    await page.locator('.writeback-keys input[name="note"]').check();
    await page.locator(".keys-save").click();
    await page.locator('.writeback-keys .message[data-kind="ok"]').filter({ hasText: "Saved: rows are picked by id, note." }).waitFor();
    const kept = await stored();
    expectEqual([kept.keyFields, kept.actions], [["id", "note"], before], "the settings after the key fields' save");
    await page.locator(".writeback-actions .action-change").click();
    await page.locator(".writeback-action-form h2").filter({ hasText: `Change ${ctx.action}` }).waitFor();
    expectEqual([await page.locator('.action-form input[name="name"]').inputValue(), await page.locator('.action-form input[name="object"]').inputValue(),
      await page.locator('.binding-row input[name="parameter"]').evaluateAll((inputs) => inputs.map((i) => i.value))],
    [ctx.action, ctx.table, ["price", "id"]], "the form of the stored action");
    await page.locator('.action-form input[name="name"]').fill("Set price");
    await page.locator(".action-save").click();
    await page.locator('.writeback-action-form .message[data-kind="ok"]').filter({ hasText: "Saved Set price." }).waitFor();
    const changed = (await stored()).actions;
    expectEqual(changed.map((a) => [a.actionId, a.name, a.order, a.bindings.length]), [[before[0].actionId, "Set price", before[0].order, 2]],
      "the action changed in place");
  });

  await check("Remove takes the action away after its confirm", async () => {
    await page.locator(".writeback-actions .action-remove").click();
    const dialog = page.locator("dialog.confirm");
    expectEqual(await dialog.locator(".confirm-question").textContent(), "Remove the write action Set price?", "the question");
    await dialog.locator(".confirm-ok").click();
    await page.locator(".writeback-actions td").filter({ hasText: "This dataset has no write actions yet" }).waitFor();
    expectEqual((await stored()).actions, [], "the actions after the removal");
  });
});
