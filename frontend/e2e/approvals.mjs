// The Approvals screen and the records' write-back as a user meets them: a query text the scanner
// refuses, one it flags shown waiting for review with its finding and approved with the hash the
// page shows (Python's hash of the text); a dataset's write action reviewed (its statement and
// target) and approved with the reviewed hash; two edited rows sent before the approval (the run
// fails, the edits stay) and after it (the run is done, two rows written), the run found again
// after a reload; then the approvals taken back and the text deleted. The program's own state is
// read beside the page over the test host's bridge.

import { expectEqual, headingIs, hostHeaders, runScenario } from "./support.mjs";

await runScenario(async ({ context: ctx, page, open, check, screenshot }) => {
  const approvalsHash = `#/approvals?owner=${ctx.owner}&connection=${ctx.connectionId}`;
  const datasetHash = `#/datasets/${ctx.dataset.id}?owner=${ctx.owner}`;

  /// A command's answer as the program gives it, outside the page.
  async function command(name, args) {
    const answer = await fetch(new URL(`/ipc/${name}?window=main`, ctx.pages), {
      method: "POST",
      headers: hostHeaders(ctx, { "content-type": "application/json" }),
      body: JSON.stringify(args),
    });
    if (!answer.ok) throw new Error(`${name}: ${answer.status} ${await answer.text()}`);
    return answer.json();
  }
  const status = () => command("connection_writeback_status", { workspaceId: ctx.owner, connectionId: ctx.connectionId });

  /// The JSON body of the next call of `name` the page makes while `act` runs.
  async function sentWith(name, act) {
    const [request] = await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === `/ipc/${name}`), act()]);
    return JSON.parse(request.postData());
  }

  async function loaded(screenHash, heading) {
    await open(screenHash);
    await headingIs(page, heading);
  }

  async function messageCode(selector) {
    const line = page.locator(`${selector} .message[data-kind="error"]`);
    await line.waitFor();
    return [await line.getAttribute("data-code"), await line.textContent()];
  }

  const textRow = () => page.locator(".approval-texts tbody tr[data-text-id]").filter({ hasText: ctx.text.name });

  await check("the sidebar leads to Approvals, which shows the connection with no text kept yet", async () => {
    await open("#/");
    await page.locator('#sidebar a[href="#/approvals"]').click();
    await headingIs(page, "Approvals");
    await loaded(approvalsHash, "Approvals");
    await page.locator(".approval-texts tbody td").filter({ hasText: "No query texts are kept for this connection." }).waitFor();
    expectEqual(await page.locator('select[name="connection"]').inputValue(), ctx.connectionId, "the chosen connection");
  });

  async function saveText(name, body) {
    await page.locator('.text-form input[name="name"]').fill(name);
    await page.locator('.text-form textarea[name="text"]').fill(body);
    await page.locator(".text-form button[type=submit]").click();
  }

  await check("a text the scanner never allows is refused with its code and message", async () => {
    await saveText("Sleepy", "SELECT pg_sleep(5)");
    const [code, text] = await messageCode(".approval-texts");
    expectEqual(code, "textRefusedByScanner", "the refusal's code");
    if (!text.includes("The text matches a pattern that is never allowed; rewrite it.")) throw new Error(`the line reads ${text}`);
  });

  await check("a text saved with a finding shows it waiting for review with the finding and its hash", async () => {
    await saveText(ctx.text.name, ctx.text.body);
    const saved = page.locator(".text-saved-state");
    await saved.waitFor();
    expectEqual([await saved.getAttribute("data-state"), await saved.textContent()],
      ["pendingReview", `Saved "${ctx.text.name}": Waiting for review`], "the saved text");
    const finding = await page.locator(".text-saved .findings li").allTextContents();
    if (!finding.some((f) => f.startsWith("review tautology, line 1"))) throw new Error(`the findings read ${JSON.stringify(finding)}`);
    await textRow().waitFor();
    expectEqual(await textRow().locator('td[data-key="reviewState"]').getAttribute("data-state"), "pendingReview", "the listed state");
    expectEqual(await textRow().locator("code.hash").textContent(), ctx.text.hash, "the hash shown, against Python's");
    expectEqual(await textRow().locator('td[data-key="approved"]').textContent(), "no", "approved before");
  });

  await check("approving sends the hash shown and the status lists the text approved", async () => {
    const shown = await textRow().locator("code.hash").textContent();
    const sent = await sentWith("connection_text_approve", () => textRow().locator(".text-approve").click());
    expectEqual([sent.workspaceId, sent.connectionId, sent.textHash], [ctx.owner, ctx.connectionId, shown], "the approval sent");
    await page.waitForFunction(() => document.querySelector('.approval-texts td[data-key="reviewState"][data-state="approved"]') !== null);
    if (!(await textRow().locator('td[data-key="approved"]').textContent()).startsWith("yes")) throw new Error("not listed approved");
    const kept = await status();
    const text = kept.texts.find((t) => t.name === ctx.text.name);
    expectEqual([text.reviewState, kept.approvedTexts.filter((a) => a.queryTextId === text.id).map((a) => a.textHash)],
      ["approved", [ctx.text.hash]], "the program's state");
  });

  /// Edits the price of the record whose id is `id` to `price` through the cell's editor.
  async function editPrice(id, price) {
    const rows = page.locator(".dataset-records .vtable-row");
    await rows.first().waitFor();
    const count = await rows.count();
    for (let i = 0; i < count; i += 1) {
      const cells = rows.nth(i).locator(".vtable-cell");
      if ((await cells.nth(1).textContent()) !== String(id)) continue;
      await cells.nth(2).dblclick();
      const editor = page.locator(".cell-editor");
      await editor.fill(String(price));
      await editor.press("Enter");
      return;
    }
    throw new Error(`no record has id ${id}`);
  }

  async function sendAndWait(want) {
    await page.locator(".writeback-send").click();
    await page.waitForFunction((statuses) => statuses.includes(document.querySelector(".writeback-run")?.dataset.status),
      [want, "succeeded", "partial", "failed"]);
    const run = page.locator(".writeback-run");
    return { status: await run.getAttribute("data-status"), summary: await run.locator(".writeback-summary").textContent() };
  }

  await check("edits sent before the action is approved fail, write nothing and stay to be sent again", async () => {
    await loaded(datasetHash, "Datasets");
    await editPrice(1, "ten");
    const [code, text] = await messageCode(".dataset-writeback");
    expectEqual([code, text], ["invalidValue", 'invalidValue price takes a number, not "ten".'], "a value refused");
    for (const edit of ctx.edits) await editPrice(edit.id, edit.price);
    expectEqual(await page.locator(".writeback-count").textContent(), "2 rows changed", "the changes counted");
    expectEqual(await page.locator(".dataset-records .cell-edited").allTextContents(), ctx.edits.map((e) => String(e.price)), "edited cells");
    const ran = await sendAndWait("failed");
    expectEqual(ran.status, "failed", "the run's status");
    if (!ran.summary.includes(`'${ctx.action.name}' isn't approved on this computer for ${ctx.connectionName}.`)) {
      throw new Error(`the run reads ${ran.summary}`);
    }
    expectEqual(await page.locator(".writeback-count").textContent(), "2 rows changed", "the changes kept");
  });

  await check("the review shows the statement and target, and approving sends the reviewed hash", async () => {
    await loaded(approvalsHash, "Approvals");
    await page.locator(".pending-actions tr[data-action-id]").first().waitFor();
    expectEqual(await page.locator(".pending-actions tr[data-action-id]").getAttribute("data-action-id"), ctx.action.id, "waiting");
    await page.locator('select[name="dataset"]').selectOption(String(ctx.dataset.id));
    await page.locator(`select[name="action"] option[value="${ctx.action.id}"]`).waitFor({ state: "attached" });
    await page.locator('select[name="action"]').selectOption(ctx.action.id);
    await page.locator(".action-review").click();
    const facts = page.locator(".review-facts");
    await facts.waitFor();
    expectEqual(await facts.getAttribute("data-approved"), "false", "approved before");
    const target = await page.locator('.review-facts dd[data-key="Target"]').textContent();
    if (!target.includes(ctx.action.object)) throw new Error(`the target reads ${target}`);
    const statement = await page.locator(".action-review-card pre.statement").textContent();
    if (!/update/i.test(statement) || !statement.includes("approvals_screen_prices")) throw new Error(`the statement reads ${statement}`);
    const shown = await page.locator('.review-facts dd[data-key="Hash"] code').textContent();
    const sent = await sentWith("connection_action_approve", () => page.locator(".review-approve").click());
    expectEqual([sent.actionId, sent.actionHash, sent.connectionId], [ctx.action.id, shown, ctx.connectionId], "the approval sent");
    await page.waitForFunction(() => document.querySelector('.review-facts[data-approved="true"]') !== null);
    const approvedRow = page.locator(`.approved-actions tr[data-action-id="${ctx.action.id}"]`);
    await approvedRow.waitFor();
    // The approved list names the action as its dataset does, not by its id.
    expectEqual(await approvedRow.locator("td.action-name").textContent(), ctx.action.name, "the approved action's name");
    await approvedRow.scrollIntoViewIfNeeded();
    await screenshot("approvals-approved-action");
    const kept = await status();
    expectEqual(kept.approvedActions.map((a) => [a.actionId, a.actionHash]), [[ctx.action.id, shown]], "the program's approvals");
  });

  await check("two edited rows sent after the approval run to done with two rows written", async () => {
    await loaded(datasetHash, "Datasets");
    for (const edit of ctx.edits) await editPrice(edit.id, edit.price);
    const ran = await sendAndWait("succeeded");
    expectEqual([ran.status, ran.summary.split(".")[0]], ["succeeded", `Write-back run ${await page.locator(".writeback-run").getAttribute("data-run")}: done: 2 of 2 rows written`], "the run");
    const steps = await page.locator(".writeback-steps li").evaluateAll((items) => items.map((li) => li.dataset.state));
    if (steps.length === 0 || steps.some((s) => s !== "done")) throw new Error(`the steps read ${JSON.stringify(steps)}`);
    expectEqual(await page.locator(".writeback-count").textContent(), "No changes", "the change set emptied");
    // The run's last step edits the dataset's own rows: the table is read again and shows them.
    await page.waitForFunction(() => document.querySelector(".dataset-records .cell-edited") === null);
    const prices = await page.locator(".dataset-records .vtable-row").evaluateAll((rows) =>
      rows.map((row) => [row.children[1].textContent, row.children[2].textContent]));
    expectEqual(prices, [["1", "111"], ["2", "222"], ["3", "30"]], "the records read again");
  });

  await check("after a reload the run is read back from the program as it ended", async () => {
    const before = await page.locator(".writeback-summary").textContent();
    const run = Number(await page.locator(".writeback-run").getAttribute("data-run"));
    if (!page.url().includes(`run=${run}`)) throw new Error(`the address ${page.url()} does not name run ${run}`);
    const [asked] = await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/writeback_state"),
      page.reload(),
    ]);
    expectEqual(JSON.parse(asked.postData()), { writebackRunId: run }, "the question");
    await page.waitForFunction((want) => document.querySelector(".writeback-summary")?.textContent === want, before);
    expectEqual((await command("writeback_state", { writebackRunId: run })).status, "succeeded", "the program's state");
  });

  await check("approvals are taken back and a text deleted after its confirm, as the program then holds", async () => {
    await loaded(approvalsHash, "Approvals");
    await textRow().locator(".text-revoke").click();
    await page.waitForFunction(() => document.querySelector('.approval-texts td[data-key="reviewState"][data-state="pendingReview"]') !== null);
    expectEqual(await textRow().locator('td[data-key="approved"]').textContent(), "no", "approved after the revoke");
    await page.locator(`.approved-actions tr[data-action-id="${ctx.action.id}"] .action-revoke`).click();
    await page.locator(".approved-actions td").filter({ hasText: "No write action is approved." }).waitFor();
    await textRow().locator(".text-delete").click();
    const dialog = page.locator("dialog.confirm");
    expectEqual(await dialog.locator(".confirm-question").textContent(), `Delete the query text ${ctx.text.name}?`, "the question");
    await dialog.locator(".confirm-ok").click();
    await page.locator(".approval-texts tbody td").filter({ hasText: "No query texts are kept for this connection." }).waitFor();
    const kept = await status();
    expectEqual([kept.texts.length, kept.approvedTexts.length, kept.approvedActions.length], [0, 0, 0], "the program's state");
  });
});
