// A library that is not open, as a person meets it after a restart: the start page tells what
// each screen is for and that the library of Sales is not open; Datasets, Reports, the Workbench,
// Connections, Approvals and Import each say so where the library's items would be, never that
// the library is empty; "Open library" on the Datasets screen opens it and lists its dataset; and
// then Connections, Reports and the Workbench all choose that library. Each screen's look is kept
// as a screenshot.

import { expectEqual, headingIs, hostCommand, runScenario } from "./support.mjs";

await runScenario(async ({ context: ctx, page, open, check, screenshot }) => {
  const notice = page.locator(`.library-closed[data-workspace="${ctx.owner}"]`);
  const kNotOpen = "The library of Sales is not open";
  const kEmpty = ["This library has no datasets yet.", "This library has no reports yet.", "No connections in this library yet.", "This library has no connections."];

  async function visit(hash, heading) {
    await page.click(`#sidebar a[href="${hash}"]`);
    await headingIs(page, heading);
  }

  await check("the start page tells what each screen is for, and that the library of Sales is not open", async () => {
    await open("#/");
    const lines = await page.locator(".start-list li").allTextContents();
    for (const line of lines) {
      const [, purpose] = line.split(" \u2014 ");
      if (!purpose || purpose.trim() === "") throw new Error(`the start list's line ${JSON.stringify(line)} tells nothing after its dash`);
    }
    await notice.waitFor();
    const said = await notice.textContent();
    if (!said.startsWith(kNotOpen)) throw new Error(`the start page says ${JSON.stringify(said)}`);
    await notice.locator(".library-open").waitFor();
    await screenshot("closed-library-start");
  });

  await check("the screens of its datasets, reports and connections say it is not open, never that it is empty", async () => {
    const screens = [
      ["#/datasets", "Datasets", 'select[name="owner"]', "datasets and reports"],
      ["#/reports", "Reports", 'select[name="owner"]', "datasets and reports"],
      ["#/account/workbench", "Query Workbench", 'select[name="owner"]', "datasets"],
      ["#/connections", "Connections", 'select[name="owner"]', "connections"],
      ["#/approvals", "Approvals", 'select[name="owner"]', "connections and approvals"],
      ["#/import", "Import", 'select[name="library"]', "connections and datasets"],
    ];
    for (const [hash, heading, picker, what] of screens) {
      await visit(hash, heading);
      await notice.waitFor();
      expectEqual(await notice.locator("p").first().textContent(), `${kNotOpen}, so its ${what} are not shown. Open library`, `what ${heading} says`);
      const chosen = await page.locator(`${picker} option:checked`).textContent();
      expectEqual(chosen, "Sales (7), not open", `the library ${heading} chose`);
      const text = await page.locator("#screen").textContent();
      for (const empty of kEmpty) if (text.includes(empty)) throw new Error(`${heading} says "${empty}"`);
      await screenshot(`closed-library-${hash.split("/").at(-1)}`);
    }
  });

  await check('"Open library" opens it, and the Datasets screen then lists its dataset', async () => {
    await visit("#/datasets", "Datasets");
    await notice.locator(".library-open").click();
    await page.locator(".vtable-row").filter({ hasText: ctx.dataset }).waitFor();
    await notice.waitFor({ state: "detached" });
    expectEqual(await page.locator('select[name="owner"] option:checked').textContent(), "Sales (7)", "the library chosen");
    const listed = (await hostCommand(ctx, "library_list")).value;
    expectEqual(listed.map((l) => [l.workspaceId, l.mounted]), [[ctx.owner, true]], "the program's libraries");
    await screenshot("closed-library-opened-datasets");
  });

  await check("with the library open, Connections, Reports and the Workbench all choose it, and the start page says nothing of it", async () => {
    await visit("#/connections", "Connections");
    await page.getByText("No connections in this library yet.").waitFor();
    expectEqual(await page.locator('select[name="owner"]').inputValue(), String(ctx.owner), "the library Connections chose");
    await visit("#/reports", "Reports");
    await page.getByText("This library has no reports yet.").waitFor();
    expectEqual(await page.locator('select[name="owner"]').inputValue(), String(ctx.owner), "the library Reports chose");
    await visit("#/account/workbench", "Query Workbench");
    await page.waitForFunction(() => document.querySelector(".workbench")?.dataset.session !== undefined);
    expectEqual(await page.locator(".workbench").getAttribute("data-owner"), String(ctx.owner), "the library the Workbench chose");
    await page.click("#sidebar .sidebar-home");
    await headingIs(page, "Quorvia");
    await page.locator('.start-list[data-closed-libraries="0"]').waitFor();
    expectEqual(await page.locator(".library-closed").count(), 0, "the notices on the start page");
  });
});
