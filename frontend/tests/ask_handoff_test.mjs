import assert from "node:assert/strict";
import { createServer } from "node:http";
import test from "node:test";

globalThis.window = { location: { protocol: "http:", search: "" } };
const { handAsk, newAskId, takeAsk } = await import("../app/js/ask_handoff.js");
const { makeApi } = await import("../app/js/api.js");
const { openQuerySession, QueryError } = await import("../app/js/query_session.js");

// The page's local storage as the browser keeps it: strings by key, in the order they were set.
class MemoryStorage {
  constructor(failWrites = false) {
    this.map = new Map();
    this.failWrites = failWrites;
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

test("a question id is 32 lowercase hexadecimal characters, as the shell's check wants it", () => {
  const ids = new Set(Array.from({ length: 50 }, () => newAskId()));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-f]{32}$/);
});

test("a handed script is taken once, whole, and a question never taken goes after a day", () => {
  const storage = new MemoryStorage();
  const text = "SELECT [a]\nFROM [Sales]Q1] -- 😀 é \"quoted\"";
  assert.equal(handAsk("ab", text, { storage, now: 1000 }), true);
  assert.equal(handAsk("old", "SELECT 1", { storage, now: 1000 }), true);
  assert.equal(takeAsk("ab", { storage, now: 2000 }), text);
  assert.equal(takeAsk("ab", { storage, now: 2000 }), null, "taken twice");
  assert.equal(takeAsk("nope", { storage, now: 2000 }), null);
  // A day later the one never taken is gone, whoever looks.
  handAsk("new", "SELECT 2", { storage, now: 1000 + 24 * 3600 * 1000 });
  assert.deepEqual([...storage.map.keys()], ["qvr-ask:new"]);
  storage.setItem("qvr-ask:bad", "not json");
  storage.setItem("other", "kept");
  assert.equal(takeAsk("bad", { storage, now: 1 }), null);
  assert.equal(storage.getItem("other"), "kept", "another key of the page");
});

test("without room to keep the script the hand-over says so and nothing waits", () => {
  const storage = new MemoryStorage(true);
  assert.equal(handAsk("ab", "SELECT 1", { storage }), false);
  assert.equal(takeAsk("ab", { storage }), null);
});

// Node's own HTTP server stands for the program's cloud proxy or the local API.
async function withServer(answer, body) {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push({ method: request.method, url: request.url, headers: request.headers });
    request.resume();
    request.on("end", () => answer(request, response));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    await body(server.address().port, seen);
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

test("the cloud's API goes through the proxy's report route with the key in the proxy's header", async () => {
  await withServer(
    (request, response) => {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ sessionId: "s-1" }));
    },
    async (port, seen) => {
      const api = makeApi({ localApi: "http://127.0.0.1:9/v1/", cloudProxy: `http://127.0.0.1:${port}`, launchKey: "key-9" }, { cloud: true });
      assert.deepEqual(await api.post("/query/sessions", undefined, { owner: 77 }), { sessionId: "s-1" });
      assert.equal(seen[0].url, "/report/query/sessions?owner=77");
      assert.equal(seen[0].headers["x-qvr-key"], "key-9");
      assert.equal(seen[0].headers.authorization, undefined);
      assert.equal(seen[0].headers["x-requested-with"], "qzd");
      await assert.rejects(api.socket({ owner: 77 }), (e) => e.code === "socket");
    },
  );
});

test("a session closes with its window: the page's going sends a delete that outlives it", async () => {
  await withServer(
    (request, response) => {
      if (request.method === "POST") {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ sessionId: "s 1" }));
      } else {
        response.writeHead(204);
        response.end();
      }
    },
    async (port, seen) => {
      const sent = [];
      const fetchFn = (url, options) => {
        sent.push({ url: String(url), method: options.method, keepalive: options.keepalive });
        return fetch(url, options);
      };
      const api = makeApi({ localApi: `http://127.0.0.1:${port}/v1/`, launchKey: "k" }, { fetchFn });
      const page = new EventTarget();
      const session = await openQuerySession(api, 5, undefined, page);
      assert.equal(session.id, "s 1");
      page.dispatchEvent(new Event("pagehide"));
      page.dispatchEvent(new Event("pagehide"));
      session.close();
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.deepEqual(sent.slice(1), [{ url: `http://127.0.0.1:${port}/v1/query/sessions/s%201?owner=5`, method: "DELETE", keepalive: true }]);
      assert.deepEqual(seen.map((s) => s.method), ["POST", "DELETE"]);
    },
  );
});

test("an answer without a session is refused rather than used", async () => {
  const fetchFn = async () => new Response(JSON.stringify({ method: "POST", url: "/v1/query/sessions" }), { status: 200 });
  const api = makeApi({ localApi: "http://127.0.0.1:9/v1/", launchKey: "k" }, { fetchFn });
  await assert.rejects(openQuerySession(api, 5, undefined, new EventTarget()), (e) => e instanceof QueryError && e.code === "session");
});
