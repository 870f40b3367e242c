// What the front end's benchmarks share: the release test host started over a folder of their
// own with Ann signed in and library 7 open, its commands and local API called as the page calls
// them, and the median of a run's timings.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { handHostKey } from "../../frontend/e2e/support.mjs";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const hostProgram = process.env.QVR_SHELL_TESTHOST ?? join(root, "build", "release", "shell", "qvr-shell-testhost");
export const playwright = join(root, "build", "browser-node", "node_modules", "playwright-core");
export const chromiumProgram = "/usr/bin/chromium";

/// Ends the process with "{bench}: skipped, … is missing" when the host, chromium, playwright-core
/// or one of `more` ([what, present, path]) is not there.
export function skipWhenMissing(bench, more = []) {
  for (const [what, present, path] of [
    ["the test host", existsSync(hostProgram), hostProgram],
    ["chromium", existsSync(chromiumProgram), chromiumProgram],
    ["playwright-core", existsSync(join(playwright, "package.json")), join(playwright, "package.json")],
    ...more,
  ]) {
    if (!present) {
      console.log(`${bench}: skipped, ${what} is missing (${path})`);
      process.exit(0);
    }
  }
}

/// The host over `folder`'s "data", once it printed its addresses and key, with Ann signed in and
/// library 7 open; its later lines are read off so that its pipe never fills.
export async function startHost(folder) {
  const host = spawn(hostProgram, [join(folder, "data")], {
    stdio: ["pipe", "pipe", "ignore"],
    env: { ...process.env, QVR_CREDENTIAL_STORE: "file" },
  });
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
  const read = async (prefix) => {
    const { value, done } = await lines.next();
    if (done || !value.startsWith(prefix)) throw new Error(`the host printed ${value} for ${prefix}`);
    return value.slice(prefix.length);
  };
  const api = await read("url: ");
  const key = await read("launch key: ");
  const pages = await read("pages: ");
  (async () => { for await (const _ of lines); })();
  const world = { host, api, key, pages };
  await ipc(world, "identity_set", {
    identity: { userId: 42, name: "Ann", workspaces: [{ workspaceId: 7, name: "Sales", role: "owner", ownerId: 42, saveAsDataset: false }] },
  });
  await ipc(world, "library_open", { workspaceId: 7 });
  return world;
}

/// Ends the host and waits for it.
export async function stopHost(world) {
  world.host.stdin.end();
  await new Promise((resolve) => world.host.once("exit", resolve));
}

export async function ipc(world, command, args) {
  const answer = await fetch(`${world.pages}/ipc/${command}`, {
    method: "POST", headers: apiHeaders(world), body: JSON.stringify(args),
  });
  if (!answer.ok) throw new Error(`${command}: ${answer.status} ${await answer.text()}`);
  return answer.json();
}

/// A page of `browser` in a context of its own whose pages of the host are handed its launch key.
export async function openPage(browser, world) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 640 } });
  await handHostKey(context, world.pages, world.key);
  return context.newPage();
}

/// The headers of a call from the pages' origin with the launch key, to the host or the local API.
export function apiHeaders({ key, pages }, type = "application/json") {
  return { authorization: `Bearer ${key}`, "x-requested-with": "qzd", origin: pages, "content-type": type };
}

/// `method` "/v1/{path}" in library 7: the answer's JSON (null for 204).
export async function apiCall(world, method, path, body, type = "application/json") {
  const answer = await fetch(`${world.api}/v1/${path}${path.includes("?") ? "&" : "?"}owner=7`, {
    method, headers: apiHeaders(world, type), body,
  });
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
  return answer.status === 204 ? null : answer.json();
}

/// A new dataset of library 7 holding `rows`: its id.
export async function madeDataset(world, name, fields, rows) {
  const made = await apiCall(world, "PUT", "datasets/0", JSON.stringify({ name, fields }));
  const id = made.schema.datasetId;
  const body = rows.map((r) => JSON.stringify(r)).join("\n") + "\n";
  await apiCall(world, "POST", `datasets/${id}/import?importId=bench`, body, "application/x-ndjson");
  return id;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
