// The Local profile screen against the test host over a fresh data folder: signing in "Ann"
// through the form, what the shell then keeps (identity_status, and the settings file on disk),
// the form's refusals, a workspace name that is markup, and "Sign out".

import { readFileSync } from "node:fs";
import { join } from "node:path";

import { expectEqual, hostHeaders, runScenario } from "./support.mjs";

const kHostile = "<img src=x onerror=alert(1)>";

await runScenario(async ({ context, page, open, check, requests }) => {
  const status = page.locator("#profile-status");
  const message = page.locator("#screen .message").first();
  const nameField = page.getByLabel("Name", { exact: true });
  const userField = page.getByLabel("User number");
  const rows = page.locator("#profile-form tr.workspace-row");
  const signIn = page.getByRole("button", { name: "Sign in" });
  const sets = () => requests.filter((url) => url.includes("/ipc/identity_set")).length;
  // The shell's own answers, asked for beside the page.
  const command = async (name, args = {}) => {
    const answer = await fetch(new URL(`/ipc/${name}`, context.pages), {
      method: "POST",
      headers: hostHeaders(context, { "content-type": "application/json" }),
      body: JSON.stringify(args),
    });
    return answer.json();
  };
  const identityStatus = () => command("identity_status");
  const keptIdentity = () => JSON.parse(readFileSync(join(context.dataFolder, "settings.json"), "utf8")).identity;
  const addWorkspace = async (number, name, role) => {
    await page.getByRole("button", { name: "Add a workspace" }).click();
    const row = rows.last();
    await row.getByLabel("Number").fill(number);
    await row.getByLabel("Workspace name").fill(name);
    await row.getByLabel("Role").selectOption(role);
  };
  // A new page where the page already is (a goto to the same address would keep the page).
  const reopen = async () => {
    await page.reload();
    await page.waitForFunction(() => document.getElementById("sidebar") !== null);
  };
  const ann = {
    userId: 42,
    name: "Ann",
    workspaces: [{ workspaceId: 7, name: "Sales", role: "editor", ownerId: null, saveAsDataset: false }],
  };

  await check("the screen says what a local profile is, and that nobody is signed in", async () => {
    await open("#/profile");
    await status.filter({ hasText: "Not signed in." }).waitFor();
    expectEqual(await page.textContent("#route-heading"), "Local profile", "the heading");
    expectEqual(
      await page.textContent("#profile-note"),
      "A local profile belongs to this computer only; nothing vouches for it.",
      "the note",
    );
    expectEqual(await identityStatus(), { identity: null, signedIn: false }, "identity_status");
  });

  await check("the form refuses what the shell would misread, and sends nothing then", async () => {
    const cases = [
      ["", "42", "Give the profile a name."],
      ["Ann", "42x", "The user number is a whole number of at most 9007199254740991."],
      ["Ann", "9007199254740993", "The user number is a whole number of at most 9007199254740991."],
    ];
    for (const [name, user, problem] of cases) {
      await message.evaluate((line) => line.replaceChildren());
      await nameField.fill(name);
      await userField.fill(user);
      await signIn.click();
      await message.filter({ hasText: problem }).waitFor();
    }
    expectEqual(sets(), 0, "identity_set calls");
    expectEqual(await identityStatus(), { identity: null, signedIn: false }, "identity_status");
  });

  await check("the form signs in Ann with workspace 7 Sales as editor, and the shell agrees", async () => {
    await nameField.fill("Ann");
    await userField.fill("42");
    await addWorkspace("7", "Sales", "editor");
    await signIn.click();
    await status.filter({ hasText: "Signed in as Ann (user 42)." }).waitFor();
    const shown = await page.$$eval("#profile-workspaces tbody tr", (trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)),
    );
    expectEqual(shown, [["7", "Sales", "editor"]], "the workspaces shown");
    expectEqual(await identityStatus(), { identity: ann, signedIn: true }, "identity_status");
    expectEqual(keptIdentity(), ann, "the identity in settings.json");
  });

  await check("a new page shows the kept profile, in the state and in the form", async () => {
    await reopen();
    await status.filter({ hasText: "Signed in as Ann (user 42)." }).waitFor();
    expectEqual(await nameField.inputValue(), "Ann", "the name field");
    expectEqual(await userField.inputValue(), "42", "the user field");
    expectEqual(await rows.count(), 1, "workspace rows");
    expectEqual(
      [await rows.getByLabel("Number").inputValue(), await rows.getByLabel("Workspace name").inputValue(), await rows.getByLabel("Role").inputValue()],
      ["7", "Sales", "editor"],
      "the workspace row",
    );
  });

  await check("signing in again from the form keeps the owner and saving rights it has no field for", async () => {
    const fuller = { ...ann, workspaces: [{ ...ann.workspaces[0], ownerId: 40, saveAsDataset: true }] };
    await command("identity_set", { identity: fuller });
    await reopen();
    await status.filter({ hasText: "Signed in as Ann (user 42)." }).waitFor();
    await rows.getByLabel("Workspace name").fill("Sales and Orders");
    await signIn.click();
    await page.locator("#profile-workspaces tbody tr td").nth(1).filter({ hasText: "Sales and Orders" }).waitFor();
    const kept = { ...fuller.workspaces[0], name: "Sales and Orders" };
    expectEqual((await identityStatus()).identity.workspaces, [kept], "the workspaces kept");
  });

  await check("a workspace whose name is markup is kept and shown as its text", async () => {
    await addWorkspace("8", kHostile, "viewer");
    await signIn.click();
    const second = page.locator("#profile-workspaces tbody tr").nth(1);
    await second.waitFor();
    expectEqual(await second.locator("td").nth(1).textContent(), kHostile, "the name shown");
    expectEqual(await page.locator("#screen img").count(), 0, "images made");
    expectEqual((await identityStatus()).identity.workspaces[1].name, kHostile, "the name kept");
  });

  await check("a workspace listed twice is refused before the shell sees it", async () => {
    const before = sets();
    await addWorkspace("07", "Sales again", "owner");
    await signIn.click();
    await message.filter({ hasText: "Workspace 3: workspace 7 is listed twice." }).waitFor();
    expectEqual(sets(), before, "identity_set calls");
    await rows.last().getByRole("button", { name: "Remove" }).click();
    expectEqual(await rows.count(), 2, "workspace rows");
    expectEqual((await identityStatus()).identity.workspaces.length, 2, "workspaces kept");
  });

  await check("the Libraries screen lists the library of the workspace the profile edits, not the one it views", async () => {
    await open("#/libraries");
    await page.locator('#libraries tbody tr[data-workspace="7"]').waitFor();
    expectEqual(
      await page.$$eval("#libraries tbody tr", (trs) => trs.map((tr) => tr.dataset.workspace)),
      ["7"],
      "the libraries listed",
    );
    await open("#/profile");
    await status.filter({ hasText: "Signed in as Ann (user 42)." }).waitFor();
  });

  await check("Sign out clears the profile in the shell, on disk and on the screen", async () => {
    await page.getByRole("button", { name: "Sign out" }).click();
    await status.filter({ hasText: "Not signed in." }).waitFor();
    expectEqual(await identityStatus(), { identity: null, signedIn: false }, "identity_status");
    expectEqual(keptIdentity(), null, "the identity in settings.json");
    expectEqual(await nameField.inputValue(), "", "the name field");
    expectEqual(await rows.count(), 0, "workspace rows");
    expectEqual(await page.getByRole("button", { name: "Sign out" }).isDisabled(), true, "Sign out disabled");
  });

  await check("signed out, the Libraries screen has no library and points to the profile", async () => {
    await open("#/libraries");
    await page.locator("#libraries-empty").waitFor();
    expectEqual(await page.locator("#libraries tbody tr").count(), 0, "rows");
    expectEqual(await page.getAttribute("#libraries-empty a", "href"), "#/profile", "the link");
  });
});
