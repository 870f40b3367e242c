// The self-test's scenario "walk": a person's first steps through the real commands and the local
// API, one step after another, each step's line "walk:{step}". A step that fails ends the walk,
// since every later one stands on it.
//
//   {"scenario":"walk","identity":{…},"workspaceId":7,"connection":{the record to save},
//    "table":"public.t","columns":["id",…],"dataset":"Name","rows":N}
//
// The connection's password is already kept on this computer: the walk never carries one.

import { importJob } from "./screens/import_job.js";

/// How long the walk waits for a screen to show what it should.
const kShownWithinMs = 20000;

function fail(why) {
  throw new Error(why);
}

/// Resolves once `test()` holds, looking again at each frame; fails after `ms`.
function until(test, ms, what) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const look = () => {
      if (test()) resolve();
      else if (Date.now() - started > ms) reject(new Error(`${what} was not shown`));
      else requestAnimationFrame(look);
    };
    look();
  });
}

function steps(io, walk) {
  const owner = String(walk.workspaceId);
  let record = null;
  let datasetId = null;
  return [
    [
      "profile",
      async () => {
        await io.invoke("identity_set", { identity: walk.identity });
        const status = await io.invoke("identity_status");
        if (status.signedIn !== true) fail(`identity_status answered ${JSON.stringify(status)}`);
      },
    ],
    [
      "library",
      async () => {
        await io.invoke("library_open", { workspaceId: walk.workspaceId });
        const entry = (await io.invoke("library_list")).find((e) => e.workspaceId === walk.workspaceId);
        if (!entry?.mounted) fail(`library_list shows ${JSON.stringify(entry)}`);
      },
    ],
    [
      "connection",
      async () => {
        const api = await io.connectApi();
        const path = `desktop/connections/${encodeURIComponent(walk.connection.connectionId)}`;
        await api.put(path, walk.connection, { owner });
        const listed = (await api.get("desktop/connections", { owner })).find(
          (r) => r.connectionId === walk.connection.connectionId,
        );
        if (!listed) fail("the saved connection is not listed");
        record = listed;
      },
    ],
    [
      "test",
      async () => {
        const { etag: _etag, ...connection } = record;
        const found = await io.invoke("connection_test", { connection });
        if (!Array.isArray(found.databases) || found.databases.length === 0) {
          fail(`the test found ${JSON.stringify(found)}`);
        }
      },
    ],
    [
      "import",
      async () => {
        const progress = [];
        const onProgress = io.channel((message) => progress.push(message));
        try {
          const job = importJob(record, {
            tenant: owner,
            source: "object",
            object: walk.table,
            objectType: "table",
            columns: walk.columns.join(", "),
            filters: [],
            target: "new",
            name: walk.dataset,
          });
          const outcome = await io.invoke("import_run", { job, onProgress });
          if (outcome.rows !== walk.rows) fail(`the import read ${outcome.rows} rows, ${walk.rows} were expected`);
          if (progress.length === 0) fail("no progress came");
          datasetId = outcome.datasetId;
          if (datasetId === undefined) fail(`the outcome ${JSON.stringify(outcome)} names no dataset`);
        } finally {
          onProgress.close();
        }
      },
    ],
    [
      "dataset",
      async () => {
        const state = await io.invoke("library_refresh_status", { workspaceId: walk.workspaceId, datasetId });
        const expected = state.lastStatus === null || state.lastStatus === undefined ? "—" : String(state.lastStatus);
        io.location.hash = `#/datasets/${datasetId}?owner=${owner}`;
        const screen = () => io.document.getElementById("screen");
        await until(() => (screen()?.textContent ?? "").includes(walk.dataset), kShownWithinMs, `the dataset "${walk.dataset}"`);
        await until(
          () => screen()?.querySelector('.refresh-state dd[data-key="lastStatus"]')?.textContent === expected,
          kShownWithinMs,
          `its refresh state "${expected}"`,
        );
        // The records themselves, not only the screen around them: the first page's place line
        // names them once its rows are drawn.
        const first = walk.rows === 0 ? "Page 1: no records" : "Page 1: records 1–";
        await until(
          () => (screen()?.querySelector(".dataset-records .records-place")?.textContent ?? "").startsWith(first)
            && (walk.rows === 0 || screen().querySelector('.dataset-records .vtable-row[data-index="0"] .vtable-cell') !== null),
          kShownWithinMs,
          `its records ("${first}")`,
        );
      },
    ],
  ];
}

/// Runs the walk of scenario `walk` with `io` (as `runSelfTest` has it, with `connectApi` and
/// `location`), reporting each step through `report(name, why)`.
export async function runWalk(io, walk, report) {
  for (const [name, step] of steps(io, walk)) {
    try {
      await step();
      report(`walk:${name}`, null);
    } catch (e) {
      report(`walk:${name}`, io.shown(e));
      return;
    }
  }
}
