import assert from "node:assert/strict";
import test from "node:test";

// The test host's side of the module, over a page served by HTTP, the key handed to it, and a
// recording fetch whose event stream comes in the chunks a test gives.
const requests = [];
let streamed = null;
globalThis.window = { location: { protocol: "http:", search: "?window=doc-1" } };
globalThis.qvrHostKey = "k".repeat(43);
globalThis.fetch = async (url, init) => {
  requests.push({ url, init });
  if (url.startsWith("/ipc/events")) {
    return new Response(new ReadableStream({ start: (controller) => (streamed = controller) }), {
      status: 200,
      headers: { "content-type": "text/event-stream" },
    });
  }
  return new Response("null", { status: 200, headers: { "content-type": "application/json" } });
};
const { invoke, channel, listen, eventsReady } = await import("../app/js/ipc.js");

test("a call carries the key as its bearer and the front end's header, beside its own", async () => {
  requests.length = 0;
  await invoke("document_write", new Uint8Array([1]), { "x-qvr-path": "%2Ftmp%2Fa.qvrr" });
  assert.equal(requests[0].url, "/ipc/document_write?window=doc-1");
  assert.deepEqual(requests[0].init.headers, {
    "content-type": "application/octet-stream",
    "x-qvr-path": "%2Ftmp%2Fa.qvrr",
    authorization: `Bearer ${"k".repeat(43)}`,
    "x-requested-with": "qzd",
  });
});

test("the event stream asks with the key and hands on events cut anywhere", async () => {
  requests.length = 0;
  const seen = [];
  listen("qvr://file-opened", (payload) => seen.push(["event", payload]));
  const rows = channel((message) => seen.push(["channel", message]));
  await eventsReady();
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, "/ipc/events?window=doc-1");
  assert.deepEqual(requests[0].init.headers, { authorization: `Bearer ${"k".repeat(43)}`, "x-requested-with": "qzd" });
  const bytes = new TextEncoder().encode(
    ": open\n\n" +
      'data: {"event":"qvr://file-opened","payload":["Ä.qvrr"]}\n\n' +
      `data: {"channel":${rows.id},"webview":"doc-1","message":{"n":1}}\n\n` +
      'data: {"event":"qvr://other","payload":1}\n\n',
  );
  // Cut inside a line, inside the two-byte "Ä" and between the two line ends of an event.
  const within = (text) => new TextEncoder().encode(text).length;
  const text = new TextDecoder().decode(bytes);
  const cuts = [3, within(text.slice(0, text.indexOf("Ä"))) + 1, within(text.slice(0, text.indexOf("\n\ndata: {\"channel"))) + 1, bytes.length];
  let from = 0;
  for (const cut of cuts) {
    streamed.enqueue(bytes.slice(from, cut));
    from = cut;
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.deepEqual(seen, [["event", ["Ä.qvrr"]], ["channel", { n: 1 }]]);
});
