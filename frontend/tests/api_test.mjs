import assert from "node:assert/strict";
import { createServer } from "node:http";
import test from "node:test";

globalThis.window = { location: { protocol: "http:", search: "" } };
const { ApiError, kComputerOwner, makeApi, ndjsonLines } = await import("../app/js/api.js");

// Node's own HTTP server stands for the local API: it records what came and answers by path.
async function withServer(answer, body) {
  const seen = [];
  const server = createServer((request, response) => {
    let data = "";
    request.on("data", (chunk) => (data += chunk));
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, headers: request.headers, body: data });
      answer(request, response);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  const key = "k/+=é1";
  const api = makeApi({ localApi: `http://127.0.0.1:${port}/v1/`, localWs: `ws://127.0.0.1:${port}/v1/ws`, launchKey: key });
  try {
    await body(api, seen, key);
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

function json(response, status, value, headers = {}) {
  response.writeHead(status, { "content-type": "application/json", ...headers });
  response.end(JSON.stringify(value));
}

test("every request signs with the key as a bearer, says it is the front end and names its owner", async () => {
  await withServer(
    (request, response) => (request.method === "DELETE" ? (response.writeHead(204), response.end()) : json(response, 200, { ok: request.url })),
    async (api, seen, key) => {
      assert.deepEqual(await api.get("/datasets", { owner: 7, query: { dataset: "3 4" } }), { ok: "/v1/datasets?dataset=3+4&owner=7" });
      await api.put("desktop/connections/pg", { name: "Sales" }, { owner: kComputerOwner, headers: { "if-match": '"t1"' } });
      await api.post("/query", { text: "x" });
      assert.equal(await api.del("/desktop/connections/pg", { owner: kComputerOwner }), null);
      assert.deepEqual(
        seen.map((r) => [r.method, r.url]),
        [
          ["GET", "/v1/datasets?dataset=3+4&owner=7"],
          ["PUT", "/v1/desktop/connections/pg?owner=9000000000000"],
          ["POST", "/v1/query"],
          ["DELETE", "/v1/desktop/connections/pg?owner=9000000000000"],
        ],
      );
      for (const r of seen) {
        assert.equal(r.headers.authorization, `Bearer ${key}`);
        assert.equal(r.headers["x-requested-with"], "qzd");
        assert.ok(!r.url.includes(encodeURIComponent(key)) && !r.url.includes(key), r.url);
      }
      assert.equal(seen[1].headers["if-match"], '"t1"');
      assert.equal(seen[1].headers["content-type"], "application/json");
      assert.equal(seen[1].body, '{"name":"Sales"}');
      assert.equal(seen[0].headers["content-type"], undefined, "a GET has no body to type");
    },
  );
});

test("refusals are ApiErrors with the body's status, code and message", async () => {
  const answers = {
    "/v1/a": [404, { error: "notFound", message: "no dataset 3" }],
    "/v1/b": [403, { error: "origin", message: "the origin is not allowed", extra: 1 }],
    "/v1/c": [500, "upstream failed"],
    "/v1/d": [401, ["x"]],
  };
  await withServer(
    (request, response) => {
      const [status, body] = answers[request.url];
      if (typeof body === "string") {
        response.writeHead(status, { "content-type": "text/plain" });
        response.end(body);
      } else json(response, status, body);
    },
    async (api) => {
      const cases = [
        ["a", 404, "notFound", "no dataset 3"],
        ["b", 403, "origin", "the origin is not allowed"],
        ["c", 500, null, "upstream failed"],
        ["d", 401, null, '["x"]'],
      ];
      for (const [path, status, code, message] of cases) {
        await assert.rejects(api.get(path), (e) => {
          assert.ok(e instanceof ApiError, path);
          assert.deepEqual([e.status, e.code, e.message], [status, code, message], path);
          return true;
        });
      }
    },
  );
});

test("an NDJSON answer is read line by line as it streams, and its refusal rejects the first step", async () => {
  // "é" is split between two writes, and the last line has no newline.
  const bytes = Buffer.from('{"id":1,"name":"caf\u00e9"}\n\n{"id":2}\n{"__next":"c2"}', "utf8");
  const split = bytes.indexOf(0xa9);
  await withServer(
    (request, response) => {
      if (request.url.startsWith("/v1/bad")) return json(response, 400, { error: "invalid", message: "bad cursor" });
      response.writeHead(200, { "content-type": "application/x-ndjson" });
      response.write(bytes.subarray(0, split));
      setImmediate(() => response.end(bytes.subarray(split)));
    },
    async (api, seen) => {
      const lines = [];
      for await (const line of api.ndjson("/datasets/3/records", { owner: 7, query: { cursor: "c1" } })) lines.push(line);
      assert.deepEqual(lines, [{ id: 1, name: "café" }, { id: 2 }, { __next: "c2" }]);
      assert.equal(seen[0].url, "/v1/datasets/3/records?cursor=c1&owner=7");
      const batches = [];
      for await (const values of api.ndjsonBatches("/datasets/3/records", { owner: 7, query: { cursor: "c1" } })) batches.push(values);
      assert.deepEqual(batches.flat(), lines, "the same lines in batches");
      assert.equal(seen[1].url, seen[0].url);
      assert.equal(seen[1].headers.accept, "application/x-ndjson");
      for (const steps of [api.ndjson("/bad"), api.ndjsonBatches("/bad")]) {
        await assert.rejects(steps.next(), (e) => e instanceof ApiError && e.code === "invalid" && e.message === "bad cursor");
      }
    },
  );
});

test("a redirect is never followed: the key goes to no address the answer names", async () => {
  // Node's own servers: one answering every request with a redirect to the other, which stands for
  // another user's listener on this computer and hears whatever reaches it.
  const heard = [];
  const listener = createServer((request, response) => {
    heard.push(`${request.method} ${request.url} ${JSON.stringify(request.headers)}`);
    response.writeHead(200, { "content-type": "application/json" });
    response.end("{}");
  });
  await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
  const taken = `http://127.0.0.1:${listener.address().port}/taken`;
  let status = 302;
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(status, { location: taken, "content-type": "application/json" });
      response.end("{}");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  const info = { localApi: `http://127.0.0.1:${port}/v1/`, cloudProxy: `http://127.0.0.1:${port}`, launchKey: "k-1" };
  try {
    for (const cloud of [false, true]) {
      const api = makeApi(info, { cloud });
      const calls = {
        get: () => api.get("/a"),
        post: () => api.post("/a", { x: 1 }),
        ndjson: async () => {
          for await (const line of api.ndjson("/a")) void line;
        },
        stream: () => api.stream("POST", "/a", { body: { x: 1 } }),
      };
      for (status of [301, 302, 303, 307, 308]) {
        for (const [name, call] of Object.entries(calls)) {
          await assert.rejects(call(), TypeError, `${name} after ${status}, cloud ${cloud}`);
        }
      }
    }
    assert.deepEqual(heard, []);
  } finally {
    for (const s of [server, listener]) {
      s.closeAllConnections();
      await new Promise((resolve) => s.close(resolve));
    }
  }
});

test("lines are whole however the bytes are cut", async () => {
  const text = '{"a":"\u00e9\u20ac\ud83d\ude00"}\n{"b":[1,2]}\n';
  const bytes = new TextEncoder().encode(text);
  for (let cut = 1; cut < bytes.length; cut += 1) {
    const stream = new ReadableStream({
      start(controller) {
        controller.enqueue(bytes.subarray(0, cut));
        controller.enqueue(bytes.subarray(cut));
        controller.close();
      },
    });
    const lines = [];
    for await (const line of ndjsonLines(stream)) lines.push(line);
    assert.deepEqual(lines, [{ a: "é€😀" }, { b: [1, 2] }], `cut at ${cut}`);
  }
});

test("the socket signs in with its first message and never puts the key in its address", async () => {
  const made = [];
  class FakeSocket extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.sent = [];
      made.push(this);
      queueMicrotask(() => this.dispatchEvent(new Event("open")));
    }
    send(text) {
      this.sent.push(text);
      const reply = this.url.includes("owner=1") ? { error: { message: "auth failed: expired" } } : { authenticated: { userId: 0 } };
      queueMicrotask(() => this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(reply) })));
    }
    close() {
      this.closed = true;
    }
  }
  const api = makeApi({ localApi: "http://127.0.0.1:9/v1/", localWs: "ws://127.0.0.1:9/v1/ws", launchKey: "key-1" }, { WebSocketType: FakeSocket });
  const ws = await api.socket({ owner: 7 });
  assert.equal(ws.url, "ws://127.0.0.1:9/v1/ws?owner=7");
  assert.deepEqual(ws.sent, ['{"auth":"key-1"}']);
  await assert.rejects(api.socket({ owner: 1 }), (e) => e instanceof ApiError && e.message === "auth failed: expired");
  assert.equal(made[1].closed, true);
  assert.ok(made.every((s) => !s.url.includes("key-1")));
});
