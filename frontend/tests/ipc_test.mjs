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
const { invoke, channel, listen } = await import("../app/js/ipc.js");

test("a call is a POST to the ipc scheme with JSON or raw bytes", async () => {
  requests.length = 0;
  assert.equal(await invoke("plugin:window|close", { label: "main" }), null);
  const bytes = new Uint8Array([0, 255, 10]);
  await invoke("recovery_save", bytes, { "x-qvr-id": "r-1" });
  assert.equal(requests[0].url, "ipc://localhost/plugin%3Awindow%7Cclose");
  assert.equal(requests[0].init.method, "POST");
  assert.equal(requests[0].init.headers["content-type"], "application/json");
  assert.equal(requests[0].init.body, '{"label":"main"}');
  assert.equal(requests[1].url, "ipc://localhost/recovery_save");
  assert.equal(requests[1].init.headers["content-type"], "application/octet-stream");
  assert.equal(requests[1].init.headers["x-qvr-id"], "r-1");
  assert.equal(requests[1].init.body, bytes);
});

test("answers come back as JSON or bytes, failures as rejections with their value", async () => {
  answer = () =>
    new Response(new Uint8Array([1, 2]), { status: 200, headers: { "content-type": "application/octet-stream" } });
  assert.deepEqual(await invoke("recovery_read", { id: "r-1" }), new Uint8Array([1, 2]));
  answer = () => new Response('"Command x not found"', { status: 404, headers: { "content-type": "application/json" } });
  await assert.rejects(invoke("x"), (e) => e === "Command x not found");
  answer = () => new Response('{"code":"E"}', { status: 400, headers: { "content-type": "application/json" } });
  await assert.rejects(invoke("y"), (e) => e.code === "E");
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
