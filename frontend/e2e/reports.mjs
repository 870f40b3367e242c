// The Reports screen as a user meets it: a new report composed of a bar chart and a table of
// "Regions" and a chart of "Sales]Q1", the bars' heights read from the SVG; saved, its definition
// read back over HTTP by this script and compared with what the page sent; reopened and drawn
// again; printed; its file downloaded where the person chose, and no public link offered, since
// no web site serves it; a save by a second page offered to the first with
// "Reload", and the first page's stale save refused; a print layout's chart box and table drawn,
// a report name of markup listed as text, and a chart of billions whose value axis reads in the
// compact form with every label whole inside the chart (a screenshot of it goes to the
// context's "artifacts" folder).

import { join } from "node:path";

import { readFileSync } from "node:fs";

import { expectEqual, isCommand, localApi, runScenario } from "./support.mjs";

const kHostileName = "<img src=x onerror=alert(1)>";

await runScenario(async ({ context: ctx, page, browserContext, open, watch, check, screenshot }) => {
  let dialogs = 0;
  page.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.dismiss();
  });

  const api = localApi(ctx);

  // The bodies the first page sent with its saves and the saved reports answered, in order.
  const sent = [];
  const answered = [];
  const isSave = (request) => request.method() === "PUT" && /\/v1\/reports\/\d+\?/.test(request.url());
  page.on("request", (request) => {
    if (isSave(request)) sent.push(JSON.parse(request.postData()));
  });
  page.on("response", async (response) => {
    if (isSave(response.request()) && response.ok()) answered.push(await response.json());
  });

  const visual = (p, index) => p.locator(`.report-visual[data-index="${index}"]`);

  /// Waits until visual `index` of page `p` is drawn, and gives its bars or points as
  /// [{category, value, height}] read from the SVG.
  async function marks(p, section) {
    await section.locator('.visual-drawing[data-state="drawn"]').waitFor();
    return section.locator(".visual-drawing svg .bar, .visual-drawing svg .point").evaluateAll((nodes) =>
      nodes.map((n) => ({
        category: n.getAttribute("data-category"),
        value: Number(n.getAttribute("data-value")),
        height: n.tagName === "rect" ? Number(n.getAttribute("height")) : null,
        y: Number(n.getAttribute(n.tagName === "rect" ? "y" : "cy")),
      })),
    );
  }

  async function tableRows(scope) {
    await scope.locator('.visual-drawing[data-state="drawn"]').first().waitFor();
    return scope.locator(".report-table tbody tr").evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  }

  function proportional(found, want, what) {
    expectEqual(found.map((m) => [m.category, m.value]), want, `${what}: the bars`);
    const unit = found[0].height / want[0][1];
    for (const [i, m] of found.entries()) {
      if (Math.abs(m.height - want[i][1] * unit) > 1e-6 * unit) {
        throw new Error(`${what}: bar ${m.category} is ${m.height} high, not ${want[i][1] * unit}: ${JSON.stringify(found)}`);
      }
    }
    // The bars stand on one line.
    const bottoms = found.map((m) => m.y + m.height);
    if (bottoms.some((b) => Math.abs(b - bottoms[0]) > 1e-6)) throw new Error(`${what}: the bars stand at ${bottoms}`);
  }

  /// Makes visual `index` show `dataset` as `type` by `category` with the sum of `value`, as a
  /// user does, waiting for the editor after each choice.
  async function compose(p, index, { dataset, type, category, value }) {
    await p.locator(".report-add-visual").click();
    const section = visual(p, index);
    await section.locator('select[name="datasetName"]').selectOption(dataset);
    await section.locator(`select[name="dimension"] option[value="${category}"]`).waitFor({ state: "attached" });
    await section.locator('select[name="visualType"]').selectOption(type);
    await p.waitForFunction(([i, t]) => document.querySelector(`.report-visual[data-index="${i}"]`)?.dataset.type === t, [index, type]);
    await section.locator(`select[name="dimension"] option[value="${category}"]`).waitFor({ state: "attached" });
    await section.locator('select[name="dimension"]').selectOption(category);
    await p.waitForFunction(([i, c]) => document.querySelector(`.report-visual[data-index="${i}"] select[name="dimension"]`)?.value === c, [index, category]);
    await section.locator(".visual-value-add:not([disabled])").click();
    await section.locator(".visual-value").first().waitFor();
    const field = section.locator('.visual-value select[name="field"]');
    if ((await field.inputValue()) !== value) {
      await field.selectOption(value);
      await p.waitForFunction(([i, v]) => document.querySelector(`.report-visual[data-index="${i}"] .visual-value select[name="field"]`)?.value === v, [index, value]);
    }
    return section;
  }

  const regionsSums = [["East", 2], ["North", 7], ["South", 5]];
  let reportHash = null;
  let reportId = null;

  await check("a new report's bar chart of Regions has bars proportional to 2, 7 and 5 and its table three rows", async () => {
    await open(`#/reports?owner=${ctx.owner}`);
    await page.locator(".message").filter({ hasText: "This library has no reports yet." }).waitFor();
    await page.locator(".report-new").click();
    await page.locator(".report-name").fill("Regional sales");
    const bars = await compose(page, 0, { dataset: "Regions", type: "bar", category: "region", value: "amount" });
    proportional(await marks(page, bars), regionsSums, "Regions");
    const axis = await bars.locator("svg .tick").allTextContents();
    if (axis[0] !== "0" || Number(axis.at(-1)) < 7) throw new Error(`the value axis reads ${JSON.stringify(axis)}`);
    const table = await compose(page, 1, { dataset: "Regions", type: "table", category: "region", value: "amount" });
    expectEqual(await tableRows(table), regionsSums.map(([r, n]) => [r, String(n)]), "the table's rows");
    expectEqual(await table.locator(".report-table th").allTextContents(), ["region", "Sum of amount"], "the table's headings");
  });

  await check('a chart of the dataset named "Sales]Q1" is queried and drawn', async () => {
    const chart = await compose(page, 2, { dataset: ctx.quarter.name, type: "line", category: "product", value: "units" });
    const points = await marks(page, chart);
    expectEqual(points.map((m) => [m.category, m.value]), [["Chair", 1234567.891], ["Desk", 1], ["Lamp", 9]], "the points");
    if (!(points[1].y > points[2].y && points[2].y > points[0].y)) throw new Error(`the points are out of order: ${JSON.stringify(points)}`);
    const heading = await chart.locator("h3").textContent();
    if (heading !== "Line chart of Sales]Q1") throw new Error(`the visual is headed ${JSON.stringify(heading)}`);
    expectEqual(await chart.locator("svg .tick").allTextContents(), ["0", "0.5M", "1M", "1.5M"], "the value axis of a million");
  });

  await check("the saved definition read back over HTTP equals what the page sent, and reopened draws the same", async () => {
    await page.locator(".report-download").click();
    await page.locator('#screen > .message[data-kind="error"]').filter({ hasText: "Save the report before downloading its file." }).waitFor();
    await page.locator(".report-save").click();
    await page.locator('#screen > .message[data-kind="ok"]').filter({ hasText: "Saved as version 1." }).waitFor();
    const match = /^#\/reports\/(\d+)\?owner=(\d+)$/.exec(new URL(page.url()).hash);
    if (!match || match[2] !== String(ctx.owner)) throw new Error(`the address is ${page.url()}`);
    reportId = Number(match[1]);
    reportHash = `#/reports/${reportId}?owner=${ctx.owner}`;
    if (sent.length !== 1 || answered.length !== 1) throw new Error(`${sent.length} saves were sent, ${answered.length} answered`);
    const view = await api("GET", `/reports/${reportId}`);
    const stored = view.report.definition;
    if (JSON.stringify(stored) !== JSON.stringify(answered[0].definition)) {
      throw new Error(`stored ${JSON.stringify(stored)}, the save answered ${JSON.stringify(answered[0].definition)}`);
    }
    // The save binds the datasets named to their references and notes the report's id; all the
    // page sent is stored as it was sent.
    const { datasets: sentDatasets, ...sentRest } = sent[0].definition;
    const { datasets: storedDatasets, reportId: storedId, ...storedRest } = stored;
    expectEqual(storedRest, sentRest, "the stored definition beside its datasets");
    expectEqual(storedId, reportId, "the stored report id");
    expectEqual(sentDatasets, [
      { datasetName: "Regions", datasetId: ctx.regions.id },
      { datasetName: ctx.quarter.name, datasetId: ctx.quarter.id },
    ], "the datasets sent");
    expectEqual(storedDatasets, sentDatasets.map((d) => ({ ...d, dataset: { home: "local", workspaceId: ctx.owner, datasetId: d.datasetId } })), "the datasets stored");
    expectEqual(view.report.name, "Regional sales", "the stored name");
    // A page of its own, so that the report is read afresh rather than kept from the save.
    await page.goto("about:blank");
    await open(reportHash);
    await page.waitForFunction(() => document.querySelectorAll('.report-visual .visual-drawing[data-state="drawn"]').length === 3);
    proportional(await marks(page, visual(page, 0)), regionsSums, "reopened");
    expectEqual(await tableRows(visual(page, 1)), regionsSums.map(([r, n]) => [r, String(n)]), "the reopened table");
    expectEqual(await page.locator(".report-name").inputValue(), "Regional sales", "the reopened name");
  });

  await check('"Print" asks the window to print, and printed the report shows its drawing without its controls', async () => {
    const [asked] = await Promise.all([
      page.waitForRequest((r) => isCommand(r.url(), "window_print")),
      page.locator(".report-print-button").click(),
    ]);
    expectEqual((await asked.response()).status(), 200, "the print command's status");
    if (await page.locator('#screen > .message[data-kind="error"]').count() > 0) throw new Error("printing failed");
    await screenshot("report-screen");
    await page.emulateMedia({ media: "print" });
    try {
      for (const hidden of ["#sidebar", "#route-heading", ".report-toolbar", ".visual-editor", ".report-public-why"]) {
        if (await page.locator(hidden).first().isVisible()) throw new Error(`${hidden} is printed`);
      }
      if (!(await visual(page, 0).locator("svg").isVisible())) throw new Error("the chart is not printed");
      await screenshot("report-printed");
    } finally {
      await page.emulateMedia({ media: "screen" });
    }
  });

  await check('"Download report file" writes the saved report\'s file where the person chose', async () => {
    let asked = null;
    await page.route(
      (url) => isCommand(url.href, "plugin:dialog|save"),
      (route) => {
        asked = JSON.parse(route.request().postData());
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(ctx.target) });
      },
    );
    const writing = page.waitForRequest((r) => isCommand(r.url(), "document_write"));
    await page.locator(".report-download").click();
    const sent = await writing;
    expectEqual(asked?.defaultPath, "Regional sales.qvrr", "the file name offered");
    expectEqual(sent.headers()["x-qvr-path"], encodeURIComponent(ctx.target), "the path written");
    await page.locator('#screen > .message[data-kind="ok"]').filter({ hasText: `Saved version 1 to ${ctx.target}.` }).waitFor();
    const bytes = readFileSync(ctx.target);
    expectEqual([...bytes.subarray(0, 4)], [0x50, 0x4b, 0x03, 0x04], "the file's first bytes");
    await page.unroute((url) => isCommand(url.href, "plugin:dialog|save"));
    await screenshot("report-downloaded");
  });

  await check("no public link is offered, and the screen says why: no web site serves this computer's reports", async () => {
    expectEqual(await page.locator(".report-public").count(), 0, "the Public link buttons");
    const why = await page.locator(".report-public-why").textContent();
    if (!why.includes("no web site serves the reports of a library on this computer")) throw new Error(`the screen says ${JSON.stringify(why)}`);
    expectEqual((await api("GET", `/reports/${reportId}`)).report.publicLink ?? null, null, "the report's public link");
  });

  let second = null;
  await check('a save by a second page makes the first show "Reload"', async () => {
    const changed = page.locator(".report-changed");
    if (await changed.isVisible()) throw new Error("the page's own save is offered as someone else's");
    second = await watch(await browserContext.newPage());
    await second.goto(new URL("/index.html" + reportHash, ctx.pages).href);
    await second.waitForFunction((id) => document.getElementById("screen")?.dataset.following === String(id), reportId);
    await second.locator(".report-name").fill("Regional sales, second");
    await second.locator(".report-save").click();
    await second.locator('#screen > .message[data-kind="ok"]').filter({ hasText: "Saved as version 2." }).waitFor();
    await changed.locator(".report-reload").waitFor({ state: "visible" });
    if (await second.locator(".report-changed").isVisible()) throw new Error("the saving page offers its own save");
  });

  await check("the first page's stale save is refused with the version conflict, and Reload asks before it drops the page's edits", async () => {
    await page.locator(".report-name").fill("Regional sales, mine");
    await page.locator(".report-save").click();
    const refused = page.locator('#screen > .message[data-kind="error"]');
    await refused.waitFor();
    expectEqual(await refused.getAttribute("data-code"), "version", "the refusal's code");
    const text = await refused.textContent();
    if (!text.includes("saved from version 1, current is 2")) throw new Error(`the refusal reads ${JSON.stringify(text)}`);
    // The page holds an edit of its own: Reload asks, and keeping the changes keeps them.
    const question = page.locator("dialog.confirm");
    await page.locator(".report-reload").click();
    await question.waitFor();
    expectEqual(
      await question.locator(".confirm-question").textContent(),
      "Reload the saved version? The changes made here since the last save are lost.",
      "the question",
    );
    await question.locator(".confirm-cancel").click();
    await question.waitFor({ state: "detached" });
    expectEqual(await page.locator(".report-name").inputValue(), "Regional sales, mine", "the name kept");
    await page.locator(".report-reload").click();
    await question.locator(".confirm-ok").click();
    // The lock went with the refused save: the second page saves again at once.
    await page.locator('#screen > .message[data-kind="ok"]').filter({ hasText: "Reloaded version 2." }).waitFor();
    expectEqual(await page.locator(".report-name").inputValue(), "Regional sales, second", "the reloaded name");
    if (await page.locator(".report-changed").isVisible()) throw new Error("Reload is still offered");
    await page.locator(".report-save").click();
    await page.locator('#screen > .message[data-kind="ok"]').filter({ hasText: "Saved as version 3." }).waitFor();
    await second.locator(".report-reload").waitFor({ state: "visible" });
    await second.close();
  });

  await check("a save whose news was lost is offered once the server asks to resync", async () => {
    const third = await watch(await browserContext.newPage());
    let toPage = null;
    // The page's socket goes to the real server, but its news of saves never reaches the page.
    await third.routeWebSocket(/\/v1\/ws/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((message) => {
        if (!String(message).includes("definitionChanged")) ws.send(message);
      });
      toPage = ws;
    });
    await third.goto(new URL("/index.html" + reportHash, ctx.pages).href);
    await third.waitForFunction((id) => document.getElementById("screen")?.dataset.following === String(id), reportId);
    const current = (await api("GET", `/reports/${reportId}`)).report;
    await api("POST", `/reports/${reportId}/lock`);
    const saved = await api("PUT", `/reports/${reportId}`, { definition: current.definition, editedFromVersion: current.version });
    await api("DELETE", `/reports/${reportId}/lock`);
    expectEqual(saved.version, current.version + 1, "the version saved from node");
    if (await third.locator(".report-changed").isVisible()) throw new Error("the news came through after all");
    toPage.send(JSON.stringify({ resync: {} }));
    await third.locator(".report-changed .report-reload").waitFor({ state: "visible" });
    await third.close();
  });

  await check("a print layout's chart box and table are drawn from their queries", async () => {
    const definition = {
      reportName: kHostileName,
      kind: "printable",
      datasets: [{ datasetName: "Regions", datasetId: ctx.regions.id }],
      pages: [{ name: "Units", visuals: [{ datasetName: ctx.quarter.name, visualType: "table", config: { fields: { dimension: { field: "product" }, values: [{ field: "units", aggregate: "sum" }] } } }] }],
      print: {
        header: { boxes: [{ kind: "chart", visual: { datasetName: "Regions", visualType: "bar", config: { fields: { dimension: { field: "region" }, values: [{ field: "amount", aggregate: "max" }] } } } }] },
        body: [
          { kind: "table", datasetName: "Regions", groups: [{ fields: ["region"] }] },
          { children: [{ boxes: [{ kind: "chart", visual: { datasetName: "Regions", visualType: "line", config: { fields: { dimension: { field: "region" }, values: [{ field: "amount", aggregate: "count" }] } } } }] }] },
        ],
      },
    };
    const made = await api("PUT", "/reports/0", { definition });
    await open(`#/reports/${made.reportId}?owner=${ctx.owner}`);
    const pieces = page.locator(".report-print .print-piece");
    await page.waitForFunction(() => document.querySelectorAll('.report-print .visual-drawing[data-state="drawn"]').length === 3);
    expectEqual(await pieces.evaluateAll((n) => n.map((p) => [p.dataset.place, p.dataset.depth, p.className])), [
      ["header", "0", "print-piece print-chart"],
      ["body", "0", "print-piece print-table"],
      ["body", "1", "print-piece print-chart"],
    ], "the pieces");
    proportional(await marks(page, pieces.nth(0)), [["East", 2], ["North", 4], ["South", 5]], "the header's largest amounts");
    expectEqual(await tableRows(pieces.nth(1)), [["East"], ["North"], ["South"]], "the print table");
    expectEqual((await marks(page, pieces.nth(2))).map((m) => m.value), [1, 2, 1], "the counted points");
    expectEqual(await page.locator(".report-name").inputValue(), kHostileName, "the name as text");
    // A table shows each number whole, as the query gave it.
    expectEqual(await tableRows(visual(page, 0)), [["Chair", "1234567.891"], ["Desk", "1"], ["Lamp", "9"]], "the page's table");
  });

  await check("the list shows the library's reports, a name of markup as its text", async () => {
    await open(`#/reports?owner=${ctx.owner}`);
    const links = page.locator("#screen .vtable-row a");
    await links.filter({ hasText: kHostileName }).waitFor();
    expectEqual((await links.allTextContents()).sort(), [kHostileName, "Regional sales, second"], "the listed names");
    if ((await page.locator("#screen img").count()) !== 0) throw new Error("the name became an image");
    expectEqual(await links.filter({ hasText: "Regional sales, second" }).getAttribute("href"), reportHash, "the report's link");
  });

  await check('the self-test\'s scenario "report" passes each step in this page', async () => {
    const scenario = {
      scenario: "report",
      owner: ctx.owner,
      name: "Self-test report",
      dataset: {
        name: "Regions of the self-test",
        fields: [{ name: "region", type: "text" }, { name: "amount", type: "number" }],
        rows: [{ region: "West", amount: 4 }, { region: "East", amount: 1 }, { region: "West", amount: 2 }],
      },
      dimension: "region",
      value: "amount",
      expect: [["East", 1], ["West", 6]],
    };
    const steps = await page.evaluate(async (s) => {
      const { invoke } = await import("/js/ipc.js");
      const { runReport } = await import("/js/selftest_report.js");
      const reported = [];
      await runReport({ invoke, document, say: () => {} }, s, (name, why) => reported.push([name, why]));
      return reported;
    }, scenario);
    expectEqual(steps, ["dataset", "saved", "drawn", "saved again", "drawn again"].map((step) => [`report:${step}`, null]), "the steps");
  });

  await check("a bar chart of two values draws each as a series of bars side by side, on one axis, with a legend", async () => {
    const other = await watch(await browserContext.newPage());
    await other.goto(new URL(`/index.html#/reports/new?owner=${ctx.owner}`, ctx.pages).href);
    const section = await compose(other, 0, { dataset: "Regions", type: "bar", category: "region", value: "amount" });
    await section.locator(".visual-value-add:not([disabled])").click();
    await other.waitForFunction(() => document.querySelectorAll('.report-visual[data-index="0"] .visual-value').length === 2);
    await section.locator('.visual-value select[name="aggregate"]').nth(1).selectOption("max");
    // Two sums draw a legend already; the one wanted names the maximum, once drawn.
    await other.waitForFunction(() => {
      const area = document.querySelector('.report-visual[data-index="0"] .visual-drawing');
      return area?.dataset.state === "drawn" && [...area.querySelectorAll("svg .legend-label")].some((t) => t.textContent === "Maximum of amount");
    });
    const bars = await section.locator('.visual-drawing[data-state="drawn"] svg .bar').evaluateAll((nodes) =>
      nodes.map((n) => ({
        series: n.getAttribute("data-series"),
        category: n.getAttribute("data-category"),
        value: Number(n.getAttribute("data-value")),
        x: Number(n.getAttribute("x")),
        width: Number(n.getAttribute("width")),
        height: Number(n.getAttribute("height")),
        y: Number(n.getAttribute("y")),
      })));
    const sums = bars.filter((b) => b.series === "0");
    const maxima = bars.filter((b) => b.series === "1");
    proportional(sums, regionsSums, "the sums");
    expectEqual(maxima.map((b) => [b.category, b.value]), [["East", 2], ["North", 4], ["South", 5]], "the maxima, as the rows give them");
    // One axis for both: equal values stand equally high, and each pair stands side by side.
    const unit = sums[0].height / 2;
    for (const [i, b] of maxima.entries()) {
      if (Math.abs(b.height - b.value * unit) > 1e-6) throw new Error(`the maximum of ${b.category} is ${b.height} high`);
      if (Math.abs(b.x - (sums[i].x + sums[i].width)) > 1e-6) throw new Error(`the bars of ${b.category} do not stand side by side`);
    }
    expectEqual(await section.locator("svg .legend-label").allTextContents(), ["Sum of amount", "Maximum of amount"], "the legend");
    await other.close();
  });

  await check("a bar chart of billions labels its value axis 0, 0.5B, 1B, 1.5B, each label whole left of the axis", async () => {
    const other = await watch(await browserContext.newPage());
    await other.goto(new URL(`/index.html#/reports/new?owner=${ctx.owner}`, ctx.pages).href);
    const section = await compose(other, 0, { dataset: ctx.sizes.name, type: "bar", category: "kind", value: "bytes" });
    proportional(await marks(other, section), [["Archive", 1250000000], ["Mail", 300000000], ["Notes", 12000]], "the sizes");
    // Where the browser drew each label, against the chart's own box and its value axis.
    const labels = await section.locator("svg .tick").evaluateAll((nodes) =>
      nodes.map((n) => {
        const box = n.getBBox();
        const axis = Number(n.ownerSVGElement.querySelector(".axis-value .axis-line").getAttribute("x1"));
        return { text: n.textContent, left: box.x, right: box.x + box.width, axis };
      }));
    expectEqual(labels.map((l) => l.text), ["0", "0.5B", "1B", "1.5B"], "the value axis");
    for (const l of labels) {
      if (l.left < 0 || l.right > l.axis) throw new Error(`the label ${l.text} runs from ${l.left} to ${l.right}, the axis at ${l.axis}`);
    }
    await section.locator(".visual-drawing svg").screenshot({ path: join(ctx.artifacts, "report-chart-billions.png") });
    await other.close();
  });

  await check("no dialog opened", async () => {
    if (dialogs !== 0) throw new Error(`${dialogs} dialogs opened`);
  });
});
