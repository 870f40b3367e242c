// The Import screen in Chromium against the test host: a preview of a large table, a filter, an
// approved text, an import into an existing dataset with its progress, outcome and run record,
// one into a new dataset and a reload of it by key, and one of a table that went away under
// another name. The context carries what psql and the commands answered for the same reads.

import { runScenario } from "./support.mjs";

const digits = (text) => Number(String(text).replace(/,/g, ""));

await runScenario(async ({ page, open, check, context }) => {
  // The texts of every element `selector` finds.
  const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()));
  // Waits until `selector` finds one element per wanted text, each equal to it or matching it.
  const see = async (selector, ...wanted) => {
    const want = wanted.map((w) => (w instanceof RegExp ? { source: w.source } : { text: String(w) }));
    try {
      await page.waitForFunction(
        ([s, w]) => {
          const found = [...document.querySelectorAll(s)].map((n) => n.textContent.trim());
          return found.length === w.length && w.every((x, i) => (x.source ? new RegExp(x.source).test(found[i]) : found[i] === x.text));
        },
        [selector, want],
        { timeout: 60000 },
      );
    } catch {
      const line = await texts("#import-message");
      throw new Error(`${selector} reads ${JSON.stringify(await texts(selector))}, not ${JSON.stringify(wanted.map(String))} ` +
        `(the message line: ${JSON.stringify(line)})`);
    }
  };
  const textbox = (name) => page.getByRole("textbox", { name, exact: true });
  const select = (name) => page.getByRole("combobox", { name, exact: true });
  const button = (name) => page.getByRole("button", { name, exact: true });
  const fact = (area, key) => `#${area} dd[data-fact="${key}"]`;
  const cells = (index) => `#import-preview-table .vtable-row[data-index="${index}"] .vtable-cell`;
  const count = "#import-preview-count";

  // Each check sets the whole form it reads with, so that one failing leaves the next its start.
  const readObject = async (name) => {
    await page.getByLabel("A table or view").check();
    await textbox("Object").fill(name);
    const removes = button("Remove");
    while ((await removes.count()) > 0) await removes.first().click();
  };

  await open("#/import");
  await see(`select[name="connection"] option`, context.connectionName);

  await check("the preview reads the first 200 rows of the large table as psql reads them", async () => {
    await readObject(context.table);
    await button("Preview").click();
    await see(count, "200 rows of 3 columns");
    await see("#import-preview-table .vtable-head .vtable-cell", ...context.previewHeads);
    await see(cells(0), ...context.firstRow);
    await page.$eval("#import-preview-table .vtable-body", (body) => {
      body.scrollTop = body.scrollHeight;
    });
    await see(cells(199), ...context.lastPreviewRow);
    await see(`#import-preview-table .vtable-row[data-index="200"]`);
  });

  await check("a filter on a number column narrows the preview to psql's count", async () => {
    await readObject(context.table);
    await button("Describe").click();
    await page.waitForFunction(() => document.querySelector('input[name="columns"]').value === "id, region, amount");
    await button("Add filter").click();
    await textbox("Filter column").fill("id");
    await select("Filter operator").selectOption("between");
    await textbox("Filter value").fill(`${context.between[0]}, ${context.between[1]}`);
    await button("Preview").click();
    await see(count, `${context.betweenCount} rows of 3 columns`);
    await see(`${cells(0)}:first-child`, String(context.between[0]));
    // Another operator on the same filter, its number read by the source as a number: psql's count.
    await select("Filter operator").selectOption("ge");
    await textbox("Filter value").fill(context.atLeast.value);
    await button("Preview").click();
    await see(count, `${context.atLeast.count} rows of 3 columns`);
  });

  await check("an approved text previews the rows psql gives for it", async () => {
    await readObject("");
    await page.getByLabel("An approved text").check();
    await select("Approved text").selectOption({ label: context.text.name });
    await textbox("Columns").fill("");
    await button("Preview").click();
    await see(count, `${context.text.rows.length} rows of 2 columns`);
    for (const [index, row] of context.text.rows.entries()) await see(cells(index), ...row);
  });

  await check("a text's parameter takes the value typed and the preview reads psql's rows for it", async () => {
    const text = context.parameterised;
    await readObject("");
    await page.getByLabel("An approved text").check();
    await select("Approved text").selectOption({ label: text.name });
    await textbox(text.parameter).fill(text.value);
    await button("Preview").click();
    await see(count, `${text.rows.length} rows of 2 columns`);
    for (const [index, row] of text.rows.entries()) await see(cells(index), ...row);
  });

  await check("the import into an existing dataset shows its progress, its outcome with psql's count and its record", async () => {
    await readObject(context.table);
    await page.getByLabel("An existing dataset").check();
    await select("Dataset").selectOption({ label: context.dataset });
    await select("Reload").selectOption("replace");
    // Only the fields of the choices made are shown.
    for (const label of ["Dataset name", "Key columns", "Snapshot date", "Date of the rows kept", "Approved text"]) {
      if (await page.getByLabel(label, { exact: true }).isVisible()) throw new Error(`"${label}" is shown`);
    }
    await button("Import").click();
    await see(fact("import-outcome", "rows"), /\d/);
    const rows = digits((await texts(fact("import-outcome", "rows")))[0]);
    if (rows !== context.count) throw new Error(`the outcome shows ${rows} rows where psql counts ${context.count}`);
    await see(fact("import-outcome", "dataset"), context.dataset);
    await see(fact("import-outcome", "mode"), "replace");
    await see(fact("import-outcome", "changes"), "added id, region, amount");
    await see(fact("import-outcome", "dropped"), "0");
    // The last progress message may trail the answer; it says every row was read.
    const all = context.count.toLocaleString("en-US");
    await page.waitForFunction((want) => document.querySelector("#import-progress li:last-child")?.textContent.startsWith(want), `${all} rows, `);
    const lines = await texts("#import-progress li");
    if (lines.length < 2) throw new Error(`one progress line only: ${lines}`);
    let before = 0;
    for (const line of lines) {
      const match = /^([\d,]+) rows, \d+(\.\d)? (B|KB|MB|GB), \d+\.\d s$/.exec(line);
      if (!match) throw new Error(`a progress line reads "${line}"`);
      if (digits(match[1]) <= before) throw new Error(`the rows did not grow: ${lines.join(" | ")}`);
      before = digits(match[1]);
    }
    await see(fact("import-record", "status"), "ok");
    await see(fact("import-record", "rows"), all);
    await see("#import-runs li", new RegExp(`: ok, ${all} rows: Refreshed$`));
    // The outcome leads to the dataset on the Datasets screen.
    await page.click("#import-open-dataset");
    await page.waitForFunction(() => document.getElementById("route-heading")?.textContent === "Datasets");
    await page.waitForFunction((name) => document.querySelector(".dataset-name")?.textContent === name, context.dataset);
    await page.goBack();
    await see(`select[name="connection"] option`, context.connectionName);
  });

  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });

  await check("an import into a new dataset named as markup makes it, shows and lists its name as text, and reloads by key and by snapshot update it", async () => {
    await readObject(context.small.table);
    await page.getByLabel("A new dataset").check();
    await textbox("Dataset name").fill(context.small.name);
    await button("Import").click();
    await see(fact("import-outcome", "dataset"), context.small.name);
    await see(fact("import-outcome", "rows"), String(context.small.count));
    await see(fact("import-outcome", "mode"), "replace");
    await see(fact("import-record", "status"), "never");
    await see(`select[name="dataset"] option`, ...context.datasets, context.small.name);
    const images = await page.$$eval("#screen img", (found) => found.length);
    if (images !== 0 || dialogs.length !== 0) throw new Error(`the name became markup: ${images} images, dialogs ${dialogs}`);

    await page.getByLabel("An existing dataset").check();
    await select("Dataset").selectOption({ label: context.small.name });
    await select("Reload").selectOption("incremental");
    await textbox("Key columns").fill("id");
    await button("Import").click();
    await see(fact("import-outcome", "mode"), "incremental");
    await see(fact("import-outcome", "rows"), String(context.small.count));
    await see(fact("import-record", "status"), "ok");

    await select("Reload").selectOption("snapshot");
    await page.getByLabel("Snapshot date").fill("2026-01-01");
    await button("Import").click();
    // The rows kept from before have no snapshot date: the connector says so.
    await see("#import-message .message-code", "invalidInput");
    await page.getByLabel("Date of the rows kept").fill("2025-12-31");
    await button("Import").click();
    await see(fact("import-outcome", "mode"), "snapshot");
    await see(fact("import-outcome", "rows"), String(context.small.count));
  });

  await check("an import of a renamed table shows the connector's code and message", async () => {
    await readObject(context.gone.table);
    // Columns typed by hand: the import itself meets the missing table, not a description first.
    await textbox("Columns").fill("id");
    await page.getByLabel("An existing dataset").check();
    await select("Dataset").selectOption({ label: context.gone.dataset });
    await select("Reload").selectOption("replace");
    await button("Import").click();
    await see("#import-message .message-code", context.gone.code);
    await see("#import-message", `${context.gone.code} ${context.gone.message}`);
    await see(fact("import-record", "status"), "failed");
    await see(fact("import-record", "message"), context.gone.message);
    await see("#import-outcome > *");
  });

  await check("this computer's library lists its own connection and texts, and its text previews", async () => {
    await select("Library").selectOption({ label: "This computer" });
    await see(`select[name="connection"] option`, context.own.connection);
    await readObject("");
    await page.getByLabel("An approved text").check();
    await see(`select[name="text"] option`, context.own.text);
    await textbox("Columns").fill("");
    await button("Preview").click();
    await see(count, "1 rows of 1 columns");
    await see(cells(0), String(context.own.count));
    await select("Library").selectOption({ label: "Sales (7)" });
    await see(`select[name="connection"] option`, context.connectionName);
  });

  await check("a library without saved connections says where to save one", async () => {
    await page.waitForFunction(() => document.getElementById("import-no-connection").hidden);
    await select("Library").selectOption({ label: "Empty (8)" });
    await page.waitForFunction(() => !document.getElementById("import-no-connection").hidden);
    await see(`select[name="connection"] option`);
    await see("#import-no-connection a", "save one on the Connections screen");
    await select("Library").selectOption({ label: "Sales (7)" });
    await see(`select[name="connection"] option`, context.connectionName);
  });
});
