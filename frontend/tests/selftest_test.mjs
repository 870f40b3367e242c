import assert from "node:assert/strict";
import test from "node:test";

import { CommandError } from "../app/js/errors.js";
import { holds, runSelfTest } from "../app/js/selftest.js";

// A shell of the test's: `answers` maps a command to a function of its arguments (and headers);
// channels are kept so a command can send on them.
function fakeShell(answers) {
  const channels = new Map();
  let next = 1;
  const lines = [];
  return {
    lines,
    io: {
      settleMs: 20,
      say: (line) => lines.push(line),
      channel(handler) {
        const id = next++;
        channels.set(id, handler);
        return { id, toJSON: () => `qvr-channel:${id}`, close: () => channels.delete(id) };
      },
      async invoke(name, args, headers) {
        const answer = answers[name];
        if (!answer) throw new CommandError(null, `Command ${name} not found`, { status: 404 });
        return answer(args, headers, (channel, message) => channels.get(channel.id)(message));
      },
    },
  };
}

async function run(scenario, answers) {
  const shell = fakeShell(answers);
  await runSelfTest(typeof scenario === "string" ? scenario : JSON.stringify(scenario), shell.io);
  return shell.lines;
}

const host = () => ({ localApi: "http://127.0.0.1:4100/v1/", launchKey: "k", appData: "/d", platform: "linux" });

test("a scenario that is not one fails as a whole, and unknown checks fail by name", async () => {
  const unread = await run("{", {});
  assert.match(unread[0], /^SELFTEST FAIL selftest: .*JSON/);
  assert.deepEqual(unread.slice(1), ["SELFTEST DONE 0 1"]);
  assert.deepEqual(await run({ check: "host_info" }, {}), [
    'SELFTEST FAIL selftest: the scenario has no "checks" array',
    "SELFTEST DONE 0 1",
  ]);
  assert.deepEqual(await run({ scenario: "format_disk" }, {}), [
    "SELFTEST FAIL selftest: no such scenario: format_disk",
    "SELFTEST DONE 0 1",
  ]);
  assert.deepEqual(await run({ checks: [{ check: "format_disk" }, { check: "toString" }, 7] }, {}), [
    "SELFTEST FAIL format_disk: no such check",
    "SELFTEST FAIL toString: no such check",
    "SELFTEST FAIL 7: no such check",
    "SELFTEST DONE 0 3",
  ]);
});

test("answers are judged by what the scenario expects, and a refused call fails its check only", async () => {
  const lines = await run(
    {
      checks: [
        { check: "host_info", expect: { appData: "/d" } },
        { check: "host_info", expect: { appData: "/e" } },
        { check: "library_list", expect: [{ workspaceId: 7 }] },
        { check: "library_list", expect: [] },
        { check: "folder_read", path: "/f", bytes64: "AAEC" },
      ],
    },
    {
      host_info: host,
      library_list: () => [{ workspaceId: 7, workspaceName: "Sales", exists: true }],
      folder_read: () => {
        throw new CommandError("notFound", "/f is not a folder");
      },
    },
  );
  assert.deepEqual(lines, [
    "SELFTEST PASS host_info",
    `SELFTEST FAIL host_info: the answer ${JSON.stringify(host())} does not hold {"appData":"/e"}`,
    "SELFTEST PASS library_list",
    'SELFTEST FAIL library_list: the answer [{"workspaceId":7,"workspaceName":"Sales","exists":true}] does not hold []',
    "SELFTEST FAIL folder_read: notFound: /f is not a folder",
    "SELFTEST DONE 2 3",
  ]);
});

test("bytes must come back whole, and a recovery copy under its own id and path", async () => {
  const kept = new Map();
  const shell = {
    recovery_save: (bytes, headers) => {
      kept.set(headers["x-qvr-id"], { bytes, path: decodeURIComponent(headers["x-qvr-path"]) });
      return null;
    },
    recovery_list: () => [...kept].map(([id, { path }]) => ({ id, path, savedAt: "2027-01-01T00:00:00Z" })),
    recovery_read: ({ id }) => (id === "short" ? kept.get(id).bytes.slice(1) : kept.get(id).bytes),
    folder_read: () => new Uint8Array([0, 1, 3]),
  };
  assert.deepEqual(
    await run(
      {
        checks: [
          { check: "recovery_save", id: "r-1", path: "/home/a/Sales é.qvrr", bytes64: "AP8K" },
          { check: "recovery_save", id: "short", path: "/x", bytes64: "AP8K" },
          { check: "folder_read", path: "/f", bytes64: "AAEC" },
          { check: "folder_read", path: "/f", bytes64: "AAE=" },
        ],
      },
      shell,
    ),
    [
      "SELFTEST PASS recovery_save",
      "SELFTEST FAIL recovery_save: recovery_read: 2 bytes came, 3 were expected",
      "SELFTEST FAIL folder_read: byte 2 is 3, 2 was expected",
      "SELFTEST FAIL folder_read: 3 bytes came, 2 were expected",
      "SELFTEST DONE 1 3",
    ],
  );
  assert.deepEqual([...kept.get("r-1").bytes], [0, 255, 10]);
  assert.equal(kept.get("r-1").path, "/home/a/Sales é.qvrr");
});

test("a read passes when every row came and only its last message says done", async () => {
  const read = { connection: { connectionId: "pg" }, query: { object: { name: "public.t", type: "table" } } };
  const secrets = [];
  const reading = (batches) => ({
    secret_set: ({ connectionId, password }) => secrets.push(["set", connectionId, password]) && null,
    secret_clear: ({ connectionId }) => secrets.push(["clear", connectionId]) && null,
    query_read: async ({ onRows }, _headers, send) => {
      let rows = 0;
      for (const [count, done] of batches) {
        rows += count;
        await send(onRows, { ndjson: '{"id":1}\n'.repeat(count), rows, bytes: 0, elapsedMs: 0, done });
      }
      return { fields: [], rows, bytes: 0, elapsedMs: 0 };
    },
  });
  const cases = [
    [[[2, false], [1, true]], 3, "SELFTEST PASS query_read"],
    [[[3, false]], 3, 'SELFTEST FAIL query_read: the last of 1 messages is not "done"'],
    [[[2, true], [1, true]], 3, 'SELFTEST FAIL query_read: "done" came before the last message'],
    [[[2, true]], 3, "SELFTEST FAIL query_read: the read answered 2 rows, 3 were expected"],
  ];
  for (const [batches, rows, line] of cases) {
    secrets.length = 0;
    const lines = await run({ checks: [{ check: "query_read", read, password: "pw", rows }] }, reading(batches));
    assert.equal(lines[0], line, JSON.stringify(batches));
    assert.deepEqual(secrets, [["set", "pg", "pw"], ["clear", "pg"]], "the password is dropped again on every path");
  }
});

test("holds compares the members and items the expectation names", () => {
  const cases = [
    [{ a: 1, b: [1, { c: 2, d: 3 }] }, { b: [1, { c: 2 }] }, true],
    [{ a: 1 }, { a: "1" }, false],
    [[1, 2], [1], false],
    [{ a: null }, { a: null }, true],
    [{}, { a: undefined }, false],
    [[1], { 0: 1 }, false],
  ];
  for (const [actual, expected, result] of cases) assert.equal(holds(actual, expected), result, JSON.stringify(actual));
});
