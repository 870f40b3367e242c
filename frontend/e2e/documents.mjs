// Documents against the test host, in two runs over one data folder. "first": a report file named
// on a second launch opens a document window listing its report; a file that does not read is told
// in the main window and opens none; "Add to library" shows the report id that the local API then
// lists; "Save as" to a path with a space and "é" sends it percent-encoded and discards the
// document's recovery copy; the recent list and "Forget"; a report named as markup shown as text,
// renamed (a recovery copy kept once it differs from its file, Close asking first), saved, its
// first name typed back and left open for the kill that follows. "after kill": the start
// screen offers that document's recovery copy, which opens with the name typed back, is renamed,
// saved to its file and, changed again and closed without saving, is gone.

import { askFixture, expectEqual, headingIs, hostCommand, isCommand, runScenario } from "./support.mjs";

await runScenario(async ({ context, browserContext, page, open, watch, check, requests }) => {
  const documentUrl = (label, path) =>
    new URL(`/index.html?window=${encodeURIComponent(label)}#/desktop/document?path=${encodeURIComponent(path)}`, context.pages).href;
  const launched = async (file) => {
    const opening = page.waitForResponse((r) => isCommand(r.url(), "window_open_document"));
    expectEqual(await askFixture(`E2E LAUNCH ${file}`), "launched", "the fixture's answer");
    const answer = await opening;
    if (answer.status() !== 200) throw new Error(`window_open_document answered ${answer.status()}`);
    return answer.json();
  };
  const openWindow = async (label, path) => {
    const view = await watch(await browserContext.newPage());
    await view.goto(documentUrl(label, path));
    await headingIs(view, "Document");
    await view.locator(".document-report-name").waitFor();
    return view;
  };
  const recoveryList = async () => (await hostCommand(context, "recovery_list")).value;
  const documentName = (path) => path.split("/").at(-1).replace(/\.[^.]*$/, "");

  if (context.phase === "after kill") {
    await check("after a killed run the start screen offers the open document's recovery copy, which opens and closes", async () => {
      await open("");
      const offered = page.locator("#document-recovery li[data-recovery]");
      await offered.first().waitFor();
      expectEqual(await offered.count(), 1, "copies offered");
      expectEqual(await offered.locator("a").textContent(), documentName(context.unsaved), "the copy's name");
      await offered.locator("a").click();
      await headingIs(page, "Document");
      await page.locator(".document-report-name").waitFor();
      expectEqual(await page.textContent(".document-path"), `Recovered copy of ${context.unsaved}`, "where it came from");
      expectEqual(await page.textContent(".document-report-name"), context.hostileName, "the recovered report");
      expectEqual(await page.inputValue('input[name="reportName"]'), context.hostileName, "the name to edit");
      expectEqual(await page.textContent(".document-state"), "Changed, not saved", "the copy's state");
      const renamed = page.waitForResponse((r) => isCommand(r.url(), "recovery_save"));
      await page.fill('input[name="reportName"]', context.renamed);
      expectEqual((await renamed).status(), 200, "the copy of the new name");
      await page.click("#document-save");
      await page.locator("#screen .message").filter({ hasText: `Saved to ${context.unsaved}.` }).waitFor();
      expectEqual(await page.textContent(".document-path"), context.unsaved, "the document's path once saved");
      expectEqual(await recoveryList(), [], "the copies once saved");
      // The file holds the new name now: the recovered one typed back is a change of its own.
      const kept = page.waitForResponse((r) => isCommand(r.url(), "recovery_save"));
      await page.fill('input[name="reportName"]', context.hostileName);
      expectEqual((await kept).status(), 200, "the copy of the name typed back");
      expectEqual(await page.textContent(".document-state"), "Changed, not saved", "the state with the old name typed back");
      await page.route(
        (url) => isCommand(url.href, "plugin:window|close"),
        (route) => route.fulfill({ status: 200, contentType: "application/json", body: "null" }),
      );
      const closing = page.waitForRequest((r) => isCommand(r.url(), "plugin:window|close"));
      await page.click("#document-close");
      await page.locator("dialog.confirm .confirm-ok").click();
      await closing;
      expectEqual(await recoveryList(), [], "the copies after Close");
    });
    return;
  }

  let label = null;
  await check("a report file named on a second launch opens a document window listing its report", async () => {
    const events = page.waitForResponse((r) => r.url().includes("/ipc/events"));
    await open("");
    await events;
    label = await launched(context.opened);
    if (typeof label !== "string" || !label.startsWith("doc-")) throw new Error(`the window's label is ${JSON.stringify(label)}`);
    const view = await openWindow(label, context.opened);
    expectEqual(await view.textContent(".document-report-name"), context.reportName, "the report's name");
    const rows = await view.$$eval("#document-datasets tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    expectEqual(rows.map((r) => [r[0], r[2]]), [["Regions", "3"]], "the datasets and their rows");
    expectEqual(await recoveryList(), [], "the copies of a document only opened");
    await view.close();
  });

  await check("a file that does not read is told in the main window and opens no window", async () => {
    const windows = () => requests.filter((url) => isCommand(url, "window_open_document")).length;
    const before = windows();
    expectEqual(await askFixture(`E2E LAUNCH ${context.missing}`), "launched", "the fixture's answer");
    const notice = page.locator("#notices li").filter({ hasText: context.missing });
    await notice.waitFor();
    const text = await notice.textContent();
    if (!text.includes("could not be opened: io")) throw new Error(`the notice reads ${JSON.stringify(text)}`);
    expectEqual(windows(), before, "windows asked for");
  });

  let view = null;
  await check("\"Add to library\" shows the new report's id, which the local API lists under the report's name", async () => {
    view = await openWindow(label, context.opened);
    await view.click("#document-add");
    const id = Number(await view.locator("#document-added .document-report-id").textContent());
    if (!Number.isSafeInteger(id) || id <= 0) throw new Error(`the report id shown is ${id}`);
    const origin = new URL(context.pages).origin;
    const listed = await fetch(`http://127.0.0.1:${context.apiPort}/v1/reports?owner=7`, {
      headers: { authorization: `Bearer ${context.launchKey}`, "x-requested-with": "qzd", origin },
    });
    const body = await listed.json();
    const reports = Array.isArray(body) ? body : (body.reports ?? body.items ?? []);
    const found = reports.find((r) => (r.id ?? r.reportId) === id);
    if (!found) throw new Error(`report ${id} is not among ${JSON.stringify(body)}`);
    expectEqual(found.name ?? found.reportName, context.reportName, "the listed report's name");
  });

  await check("\"Save as\" writes to a path with a space and \"é\", sent percent-encoded, and drops the recovery copy", async () => {
    await view.route(
      (url) => isCommand(url.href, "plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(context.target) }),
    );
    const writing = view.waitForRequest((r) => isCommand(r.url(), "document_write"));
    await view.click("#document-save-as");
    const sent = await writing;
    expectEqual(sent.headers()["x-qvr-path"], encodeURIComponent(context.target), "the path header");
    await view.locator("#screen .message").filter({ hasText: `Saved to ${context.target}.` }).waitFor();
    expectEqual(await view.textContent(".document-path"), context.target, "the document's path now");
    expectEqual(await recoveryList(), [], "the copies after saving");
    await view.close();
  });

  await check("the recent list shows the opened document, and \"Forget\" takes it off", async () => {
    await open("#/desktop/document");
    const item = page.locator("#document-recent li").filter({ hasText: context.opened });
    await item.waitFor();
    expectEqual(await item.locator("a").textContent(), documentName(context.opened), "its name");
    await item.getByRole("button", { name: "Forget" }).click();
    await item.waitFor({ state: "detached" });
    const recent = (await hostCommand(context, "recent_list")).value;
    expectEqual(recent.filter((r) => r.path === context.opened), [], "recent_list after Forget");
  });

  await check("a report named as markup is listed as that text; renamed, its copy is kept and Close asks first", async () => {
    let dialogs = 0;
    const events = page.waitForResponse((r) => r.url().includes("/ipc/events"));
    await open("");
    await events;
    const other = await launched(context.unsaved);
    const shown = await openWindow(other, context.unsaved);
    shown.on("dialog", (d) => {
      dialogs += 1;
      d.dismiss();
    });
    expectEqual(await shown.textContent(".document-report-name"), context.hostileName, "the report's name");
    expectEqual(await shown.$$eval("img", (images) => images.length), 0, "images in the page");
    expectEqual(dialogs, 0, "dialogs opened");
    expectEqual(await recoveryList(), [], "the copies while it is unchanged");
    const kept = shown.waitForResponse((r) => isCommand(r.url(), "recovery_save"));
    await shown.fill('input[name="reportName"]', context.renamed);
    expectEqual((await kept).status(), 200, "the recovery copy's save");
    await shown.locator('.document-state[data-kept="copy"]').waitFor();
    expectEqual(await shown.textContent(".document-report-name"), context.renamed, "the listed name");
    expectEqual((await recoveryList()).map((r) => r.path), [context.unsaved], "the copies once changed");
    // Close asks before changes are lost; keeping on editing leaves the window and its copy.
    let closed = false;
    shown.on("request", (r) => {
      if (isCommand(r.url(), "plugin:window|close")) closed = true;
    });
    await shown.click("#document-close");
    const question = shown.locator("dialog.confirm");
    await question.waitFor();
    expectEqual(await question.locator(".confirm-question").textContent(), "Close without saving? The changes to this document are lost.", "the question");
    await question.locator(".confirm-cancel").click();
    await question.waitFor({ state: "detached" });
    expectEqual(closed, false, "the window closed anyway");
    expectEqual((await recoveryList()).length, 1, "the copies after keeping on editing");
    // Saved, the file holds the new name: the name the window opened with, typed back, is a change
    // again, kept as a copy for the kill that follows.
    await shown.click("#document-save");
    await shown.locator("#screen .message").filter({ hasText: `Saved to ${context.unsaved}.` }).waitFor();
    expectEqual(await recoveryList(), [], "the copies once saved");
    const again = shown.waitForResponse((r) => isCommand(r.url(), "recovery_save"));
    await shown.fill('input[name="reportName"]', context.hostileName);
    expectEqual((await again).status(), 200, "the copy of the name typed back");
    expectEqual(await shown.textContent(".document-state"), "Changed, not saved", "the state with the first name typed back");
    expectEqual((await recoveryList()).map((r) => r.path), [context.unsaved], "the copies with the first name typed back");
  });
});
