import assert from "node:assert/strict";
import test from "node:test";

// The window's side of the module, over a page of qvr://localhost and a recording fetch.
const requests = [];
let answer = () => new Response("null", { status: 200, headers: { "content-type": "application/json" } });
globalThis.window = { location: { protocol: "qvr:", search: "" } };
globalThis.fetch = async (url, init) => {
  requests.push({ url, init });
  return answer(url, init);
};
const { invoke, channel, listen, CommandError } = await import("../app/js/ipc.js");

test("a call is a POST to the ipc scheme with JSON or raw bytes", async () => {
  requests.length = 0;
  assert.equal(await invoke("plugin:window|close", { label: "main" }), null);
  const bytes = new Uint8Array([0, 255, 10]);
  await invoke("recovery_save", bytes, { "x-qvr-id": "r-1" });
  assert.equal(requests[0].url, "ipc://localhost/plugin%3Awindow%7Cclose");
  assert.equal(requests[0].init.method, "POST");
  assert.equal(requests[0].init.redirect, "error", "an answer is never followed elsewhere");
  assert.equal(requests[0].init.headers["content-type"], "application/json");
  assert.equal(requests[0].init.body, '{"label":"main"}');
  assert.equal(requests[1].url, "ipc://localhost/recovery_save");
  assert.equal(requests[1].init.headers["content-type"], "application/octet-stream");
  assert.equal(requests[1].init.headers["x-qvr-id"], "r-1");
  assert.equal(requests[1].init.body, bytes);
});

test("answers come back as JSON, null or bytes", async () => {
  answer = () =>
    new Response(new Uint8Array([1, 2]), { status: 200, headers: { "content-type": "application/octet-stream" } });
  const bytes = await invoke("recovery_read", { id: "r-1" });
  assert.ok(bytes instanceof Uint8Array);
  assert.deepEqual([...bytes], [1, 2]);
  answer = () => new Response("", { status: 200, headers: { "content-type": "application/json" } });
  assert.equal(await invoke("secret_clear", { connectionId: "pg" }), null);
  answer = () => new Response('{"a":[1,"é"]}', { status: 200, headers: { "content-type": "application/json" } });
  assert.deepEqual(await invoke("host_info"), { a: [1, "é"] });
});

test("every refusal is a CommandError with what the shell said", async () => {
  const certificate = { subject: "CN=db", sha256Thumbprint: "ab12", selfSigned: true };
  const cases = [
    [400, JSON.stringify({ code: "tlsUntrusted", message: "not trusted", certificate }),
      { status: 400, code: "tlsUntrusted", message: "not trusted", certificate, detail: null, driverCode: null }],
    [400, JSON.stringify({ code: "sql", message: "no table", driverCode: "42P01", detail: { at: 3 } }),
      { status: 400, code: "sql", message: "no table", certificate: null, detail: { at: 3 }, driverCode: "42P01" }],
    [400, JSON.stringify("invalid args `connectionId` for command `secret_has`: missing field"),
      { status: 400, code: null, message: "invalid args `connectionId` for command `secret_has`: missing field" }],
    [404, JSON.stringify("Command x not found"), { status: 404, code: null, message: "Command x not found" }],
    [403, JSON.stringify("Command plugin:shell|open not allowed by ACL"),
      { status: 403, code: null, message: "Command plugin:shell|open not allowed by ACL" }],
    [500, "the call was dropped", { status: 500, code: null, message: "the call was dropped" }],
    [400, "[1,2]", { status: 400, code: null, message: "[1,2]" }],
  ];
  for (const [status, body, expected] of cases) {
    answer = () => new Response(body, { status, headers: { "content-type": "application/json" } });
    await assert.rejects(invoke("c"), (e) => {
      assert.ok(e instanceof CommandError && e instanceof Error, body);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(e[key], value, `${key} of ${body}`);
      return true;
    });
  }
});

test("deliveries reach their listeners and channels, and the hook awaits them", async () => {
  const seen = [];
  const stop = listen("qvr://file-opened", async (payload) => {
    await new Promise((resolve) => setTimeout(resolve, 20));
    seen.push(["event", payload]);
  });
  const rows = channel((message) => seen.push(["channel", message]));
  assert.equal(JSON.stringify({ onRows: rows }), `{"onRows":"qvr-channel:${rows.id}"}`);
  const delivered = window.qvrIpcDeliver("event", "qvr://file-opened", '["A.QVRR"]');
  assert.deepEqual(seen, []);
  await delivered;
  assert.deepEqual(seen, [["event", ["A.QVRR"]]]);
  await window.qvrIpcDeliver("channel", String(rows.id), '{"n":1}');
  await window.qvrIpcDeliver("channel", String(rows.id + 1), '{"n":2}');
  await window.qvrIpcDeliver("event", "qvr://other", "1");
  assert.deepEqual(seen, [["event", ["A.QVRR"]], ["channel", { n: 1 }]]);
  stop();
  rows.close();
  await window.qvrIpcDeliver("event", "qvr://file-opened", "[]");
  await window.qvrIpcDeliver("channel", String(rows.id), "{}");
  assert.equal(seen.length, 2);
});
