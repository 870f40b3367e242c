// The Libraries screen against the test host, whose profile (set by the test) edits workspace 7
// "Sales", scheduled for refreshes in the settings and its folder not made yet, and a workspace
// whose name is markup, and views a third: the list, "Open", a dataset refreshed on a schedule
// with its refresh state, "Close" that leaves the scheduled library open, a move into a folder
// whose name is markup, and removing a folder behind its confirmation.

import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";

import { expectEqual, hostHeaders, runScenario } from "./support.mjs";

const kHostile = "<img src=x onerror=alert(1)>";

function expectMatch(text, pattern, what) {
  if (!pattern.test(text)) throw new Error(`${what}: ${JSON.stringify(text)} does not match ${pattern}`);
}

await runScenario(async ({ context, page, open, check, requests }) => {
  const apiBase = `http://127.0.0.1:${context.apiPort}/v1/`;
  const salesFolder = join(context.dataFolder, "libraries", "7");
  const moveTo = join(dirname(context.dataFolder), "moved", kHostile);
  const message = page.locator("#screen > .message");
  const row = (workspace) => page.locator(`#libraries tbody tr[data-workspace="${workspace}"]`);
  const cell = (workspace, column) => row(workspace).locator(`td[data-column="${column}"]`);
  const action = (workspace, name) => cell(workspace, "actions").getByRole("button", { name, exact: true });
  const datasetRow = (workspace, dataset) =>
    page.locator(`.library-datasets[data-workspace="${workspace}"] tr[data-dataset="${dataset}"]`);
  const shownRow = async (workspace) => ({
    workspace: await cell(workspace, "workspace").textContent(),
    folder: await cell(workspace, "folder").locator("code").textContent(),
    open: await cell(workspace, "open").textContent(),
    shared: await cell(workspace, "shared").textContent(),
    marked: await cell(workspace, "marked").textContent(),
  });
  // The shell's own answers, asked for beside the page.
  const command = async (name, args = {}) => {
    const answer = await fetch(new URL(`/ipc/${name}`, context.pages), {
      method: "POST",
      headers: hostHeaders(context, { "content-type": "application/json" }),
      body: JSON.stringify(args),
    });
    return answer.json();
  };
  const listed = async (workspace) => (await command("library_list")).find((e) => e.workspaceId === workspace);
  const api = async (method, route, owner, body) => {
    const answer = await fetch(`${apiBase}${route}?owner=${owner}`, {
      method,
      headers: hostHeaders(context, { "content-type": "application/json" }),
      body: JSON.stringify(body),
    });
    const text = await answer.text();
    if (answer.status !== 200) throw new Error(`${method} ${route}: ${answer.status} ${text}`);
    return JSON.parse(text);
  };
  // A dataset of `owner` kept from a table of the connection "pg", read again every 15 minutes.
  const scheduledDataset = async (owner, name) => {
    const made = await api("PUT", "datasets/0", owner, { name, fields: [{ name: "id", type: "number" }] });
    const id = made.schema.datasetId;
    await api("PUT", `datasets/${id}/binding`, owner, {
      mode: "kept",
      home: "local",
      workspaceId: owner,
      datasetId: id,
      source: {
        kind: "query",
        connection: { kind: "local", connectionId: "pg" },
        query: { object: { name: "public.orders", type: "table" }, columns: ["id"], filters: [], parameters: [] },
      },
      refreshSchedule: { kind: "interval", minutes: 15 },
    });
    return id;
  };
  let dialogs = 0;
  page.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.dismiss();
  });

  await check("the list holds the workspaces the profile edits, none open, as library_list has them", async () => {
    await open("#/libraries");
    await cell(7, "open").waitFor();
    expectEqual(await page.textContent("#route-heading"), "Libraries", "the heading");
    expectEqual((await command("library_list")).map((e) => [e.workspaceId, e.mounted]), [[7, false], [8, false]], "library_list");
    expectEqual(await page.locator("#libraries tbody tr").count(), 2, "rows");
    expectEqual(
      await shownRow(7),
      { workspace: "7 Sales", folder: salesFolder, open: "no", shared: "no", marked: "no" },
      "the row of workspace 7",
    );
    expectEqual((await listed(7)).folder, salesFolder, "library_list's folder");
  });

  await check("a workspace whose name is markup is listed as that text", async () => {
    expectEqual(await cell(8, "workspace").textContent(), `8 ${kHostile}`, "the workspace shown");
    expectEqual(await page.locator("#screen img").count(), 0, "images made");
  });

  await check("Open shows the library open in its folder, which now holds its marker", async () => {
    await action(7, "Open").click();
    await cell(7, "open").filter({ hasText: "yes" }).waitFor();
    expectEqual(
      await shownRow(7),
      { workspace: "7 Sales", folder: salesFolder, open: "yes", shared: "no", marked: "yes" },
      "the row of workspace 7",
    );
    await message.filter({ hasText: `The library of Sales is open in ${salesFolder}.` }).waitFor();
    const marker = JSON.parse(readFileSync(join(salesFolder, "library.json"), "utf8"));
    expectEqual([marker.workspaceId, marker.workspaceName], [7, "Sales"], "the folder's marker");
    expectEqual((await listed(7)).mounted, true, "library_list's open");
  });

  let dataset = 0;
  await check("an open library lists its datasets with their schedule and refresh state", async () => {
    await page.locator('.library-datasets[data-workspace="7"]').filter({ hasText: "No datasets." }).waitFor();
    dataset = await scheduledDataset(7, "Orders");
    await page.getByRole("button", { name: "Reload" }).click();
    const shown = datasetRow(7, dataset);
    await shown.waitFor();
    const state = await command("library_refresh_status", { workspaceId: 7, datasetId: dataset });
    expectEqual(state.lastStatus, "never", "the refresh state's status");
    const columns = ["name", "schedule", "status", "rows"];
    const texts = [];
    for (const column of columns) texts.push(await shown.locator(`[data-column="${column}"]`).textContent());
    expectEqual(texts, ["Orders", "every 15 minutes", state.lastStatus, String(state.lastRows)], "the dataset's row");
  });

  await check("Close with keep-running unset leaves the scheduled library open, and the row says so", async () => {
    expectEqual((await command("background_settings_get")).keepRunning, true, "keep-running");
    expectEqual(
      "keepRunning" in JSON.parse(readFileSync(join(context.dataFolder, "settings.json"), "utf8")),
      false,
      "keep-running chosen in settings.json",
    );
    await action(7, "Close").click();
    const note = cell(7, "folder").locator(".kept-open");
    await note.waitFor();
    expectMatch(await note.textContent(), /^Kept open: /, "the row's note");
    expectEqual(await cell(7, "open").textContent(), "yes", "the row's open");
    expectEqual((await listed(7)).mounted, true, "library_list's open");
    await datasetRow(7, dataset).waitFor();
  });

  await check("removing the folder of an open library shows the shell's refusal and keeps the folder", async () => {
    await action(7, "Remove folder").click();
    const dialog = page.locator("dialog.confirm");
    await dialog.waitFor();
    expectEqual((await dialog.textContent()).includes(salesFolder), true, "the folder named in the question");
    await dialog.getByRole("button", { name: "Remove folder" }).click();
    await message.filter({ hasText: "That library is open; close it first." }).waitFor();
    expectEqual(await message.locator("code").textContent(), "inUse", "the code shown");
    expectEqual(existsSync(join(salesFolder, "library.json")), true, "the marker on disk");
  });

  await check("a move to a relative folder is refused before the shell sees it", async () => {
    await action(8, "Move").click();
    const form = page.locator('#libraries tr.move-form[data-workspace="8"]');
    await form.getByLabel("Move to folder").fill("Libraries/Sales");
    await form.getByRole("button", { name: "Move", exact: true }).click();
    await message.filter({ hasText: "Give the folder's whole path, from /." }).waitFor();
    expectEqual(requests.filter((url) => url.includes("/ipc/library_move")).length, 0, "library_move calls");
    await form.getByRole("button", { name: "Cancel" }).click();
    await form.waitFor({ state: "detached" });
  });

  await check("a move onto another workspace's library is refused with the shell's code and message", async () => {
    await action(8, "Move").click();
    const form = page.locator('#libraries tr.move-form[data-workspace="8"]');
    await form.getByLabel("Move to folder").fill(salesFolder);
    await form.getByLabel("The folder already holds this library").check();
    await form.getByRole("button", { name: "Move", exact: true }).click();
    await message.filter({ hasText: "That folder is the library of Sales" }).waitFor();
    expectEqual(await message.locator("code").textContent(), "otherWorkspace", "the code shown");
    expectEqual(
      await message.textContent(),
      `otherWorkspace That folder is the library of Sales, not ${kHostile}.`,
      "the line shown",
    );
    expectEqual(await page.locator("#screen img").count(), 0, "images made");
    expectEqual((await listed(8)).mounted, false, "library_list's open");
  });

  await check("a move into a folder whose name is markup shows that folder as text", async () => {
    await action(8, "Move").click();
    const form = page.locator('#libraries tr.move-form[data-workspace="8"]');
    await form.getByLabel("Move to folder").fill(moveTo);
    await form.getByRole("button", { name: "Move", exact: true }).click();
    await cell(8, "open").filter({ hasText: "yes" }).waitFor();
    expectEqual(await cell(8, "folder").locator("code").textContent(), moveTo, "the folder shown");
    expectEqual(await page.locator("#screen img").count(), 0, "images made");
    expectEqual(JSON.parse(readFileSync(join(moveTo, "library.json"), "utf8")).workspaceId, 8, "the moved marker");
    expectEqual((await listed(8)).folder, moveTo, "library_list's folder");
  });

  await check("Close of a library without scheduled refreshes closes it", async () => {
    await action(8, "Close").click();
    await cell(8, "open").filter({ hasText: "no" }).waitFor();
    expectEqual(await cell(8, "folder").locator(".kept-open").count(), 0, "kept-open notes");
    expectEqual((await listed(8)).mounted, false, "library_list's open");
  });

  await check("a folder is removed only once the confirmation is given", async () => {
    const removals = () => requests.filter((url) => url.includes("/ipc/library_remove_folder")).length;
    const before = removals();
    const dialog = page.locator("dialog.confirm");
    await action(8, "Remove folder").click();
    expectEqual((await dialog.textContent()).includes(moveTo), true, "the folder named in the question");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    expectEqual(removals(), before, "removals asked for after Cancel");
    expectEqual(existsSync(moveTo), true, "the folder after Cancel");
    await action(8, "Remove folder").click();
    await dialog.getByRole("button", { name: "Remove folder" }).click();
    await cell(8, "marked").filter({ hasText: "no" }).waitFor();
    expectEqual(existsSync(moveTo), false, "the folder after the confirmation");
    expectEqual((await listed(8)).exists, false, "library_list's marked");
  });

  await check("no dialog of the browser's own opened", async () => {
    expectEqual(dialogs, 0, "browser dialogs");
  });
});
