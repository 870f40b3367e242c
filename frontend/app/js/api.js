// The local API as the page calls it. One `host_info` tells where it listens and the launch key;
// every request then carries the key as a bearer token (never in an address), the front end's
// "x-requested-with" and, when the caller names one, "?owner={id}": a workspace's id, or
// kComputerOwner for the records this computer keeps for itself.

import { ApiError } from "./errors.js";
import { invoke } from "./ipc.js";
import { ndjsonBatches, ndjsonLines } from "./ndjson.js";

export { ApiError, ndjsonLines };

/// The owner of the computer's own records (its connections, its libraries' staging and the
/// desktop routes' records when nobody is signed in).
export const kComputerOwner = "9000000000000";

const kRequestedWith = "qzd";

/// The error of a refused answer: its status, the body's "error" and "message"; a body that is no
/// JSON object is the message as it came.
async function refusal(response) {
  const text = await response.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    // not JSON: the text is the message
  }
  if (body !== null && typeof body === "object" && !Array.isArray(body)) {
    const code = typeof body.error === "string" ? body.error : null;
    const message = typeof body.message === "string" ? body.message : text;
    return new ApiError(response.status, code, message, body);
  }
  return new ApiError(response.status, null, typeof body === "string" ? body : text, body);
}

async function parsedBody(response) {
  const text = await response.text();
  if (text === "") return null;
  return JSON.parse(text);
}

/// An API over `info` (host_info's answer: "localApi", "localWs", "launchKey"). With `cloud` it
/// is the cloud's report API through the program's cloud proxy ("cloudProxy" + "/report/"), which
/// takes the launch key in its own header and adds the cloud session itself. `fetchFn` and
/// `WebSocketType` stand in for the page's own in tests.
export function makeApi(info, { fetchFn = (...a) => globalThis.fetch(...a), WebSocketType = globalThis.WebSocket, cloud = false } = {}) {
  const base = cloud ? new URL("report/", String(info.cloudProxy).replace(/\/*$/, "/")) : new URL(info.localApi);
  const key = info.launchKey;
  const keyHeader = cloud ? { "x-qvr-key": key } : { authorization: `Bearer ${key}` };
  // A redirect is never followed: the key's header would go along to whatever address the answer
  // names, another user's listener on this computer among them.
  const send = (url, options) => fetchFn(url, { ...options, redirect: "error" });

  /// The address of `path` (under the API's "/v1/", a leading "/" optional) with `query` (an
  /// object or URLSearchParams) and `owner`.
  function address(path, { owner, query } = {}) {
    const url = new URL(String(path).replace(/^\/+/, ""), base);
    const params = new URLSearchParams(query instanceof URLSearchParams ? query : Object.entries(query ?? {}));
    for (const [name, value] of params) url.searchParams.append(name, value);
    if (owner !== undefined && owner !== null) url.searchParams.set("owner", String(owner));
    return url;
  }

  function headersFor(extra = {}, body = undefined) {
    const headers = { ...keyHeader, "x-requested-with": kRequestedWith, ...extra };
    if (body !== undefined && !Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
      headers["content-type"] = "application/json";
    }
    return headers;
  }

  /// One request; resolves with {status, headers, value} (value: the parsed JSON body, null when
  /// the body is empty) or rejects with an ApiError for any status that is not a success. `signal`
  /// (an AbortSignal, such as a screen's route.signal) ends it early.
  /// `keepalive` lets the request outlive the page, for what a closing window still sends.
  async function call(method, path, { owner, query, body, headers, signal, keepalive } = {}) {
    const response = await send(address(path, { owner, query }), {
      method,
      signal,
      keepalive,
      headers: headersFor(headers, body),
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    if (!response.ok) throw await refusal(response);
    return { status: response.status, headers: response.headers, value: await parsedBody(response) };
  }

  async function ndjsonBody(path, { owner, query, headers, signal, method = "GET", body } = {}) {
    const response = await send(address(path, { owner, query }), {
      method,
      signal,
      headers: headersFor({ accept: "application/x-ndjson", ...headers }, body),
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    if (!response.ok) throw await refusal(response);
    return response.body;
  }

  return {
    info,
    address,
    call,
    /// GET `path`: the answer's JSON value. The options of these four are those of `call`.
    async get(path, options = {}) {
      return (await call("GET", path, options)).value;
    },
    /// PUT `body` (a value sent as JSON) at `path`; `headers` such as "if-match" ride along.
    async put(path, body, options = {}) {
      return (await call("PUT", path, { ...options, body })).value;
    },
    async post(path, body, options = {}) {
      return (await call("POST", path, { ...options, body })).value;
    },
    async del(path, options = {}) {
      return (await call("DELETE", path, options)).value;
    },

    /// GET `path`: the answer's body as bytes (a Uint8Array), such as a report file.
    async bytes(path, { owner, query, headers, signal } = {}) {
      const response = await send(address(path, { owner, query }), { method: "GET", signal, headers: headersFor(headers) });
      if (!response.ok) throw await refusal(response);
      return new Uint8Array(await response.arrayBuffer());
    },

    /// The JSON lines of `path`'s answer, each parsed, as they arrive: one decoder over the whole
    /// stream, so a character split across chunks is read whole. A refusal rejects the first step.
    /// `method` is GET unless given; a `body` goes as JSON, as with `call`.
    async *ndjson(path, options = {}) {
      yield* ndjsonLines(await ndjsonBody(path, options));
    },

    /// The same lines in arrays, one per chunk of whole lines as it arrives (one parse a chunk,
    /// and one step of the caller's loop a chunk rather than a line); the options of `ndjson`.
    async *ndjsonBatches(path, options = {}) {
      yield* ndjsonBatches(await ndjsonBody(path, options));
    },

    /// The body of `method` `path`'s answer as a byte stream, for answers read as they arrive
    /// (`body` sent as JSON); a refusal rejects with its ApiError.
    async stream(method, path, { owner, query, body, headers, signal } = {}) {
      const response = await send(address(path, { owner, query }), {
        method,
        signal,
        headers: headersFor({ accept: "application/x-ndjson", ...headers }, body),
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!response.ok) throw await refusal(response);
      return response.body;
    },

    /// The API's socket, signed in: resolves once the server said "authenticated" (rejects with
    /// an ApiError of status 0 when it answers an error or closes first). The launch key goes in
    /// the first message, never in the address.
    socket({ owner } = {}) {
      if (cloud) return Promise.reject(new ApiError(0, "socket", "the cloud's socket is not reached from this page"));
      const url = new URL(info.localWs);
      if (owner !== undefined && owner !== null) url.searchParams.set("owner", String(owner));
      const ws = new WebSocketType(url.href);
      return new Promise((resolve, reject) => {
        const failed = (why) => {
          ws.close();
          reject(new ApiError(0, "socket", why));
        };
        ws.addEventListener("open", () => ws.send(JSON.stringify({ auth: key })), { once: true });
        ws.addEventListener("close", () => reject(new ApiError(0, "socket", "the socket closed before it signed in")));
        ws.addEventListener("error", () => failed("the socket could not be opened"), { once: true });
        const first = (event) => {
          let message;
          try {
            message = JSON.parse(event.data);
          } catch {
            failed("the server's first message is not JSON");
            return;
          }
          ws.removeEventListener("message", first);
          if (message?.authenticated) resolve(ws);
          else failed(message?.error?.message ?? `the server answered ${event.data}`);
        };
        ws.addEventListener("message", first);
      });
    },
  };
}

let hostInfo = null;

/// The page's `host_info`, asked once for the whole page; a failed one is asked again next time.
export function pageHostInfo() {
  if (hostInfo === null) {
    hostInfo = invoke("host_info").catch((e) => {
      hostInfo = null;
      throw e;
    });
  }
  return hostInfo;
}

let localApi = null;

/// The page's local API, one for the whole page.
export function connectApi() {
  if (localApi === null) {
    localApi = pageHostInfo().then(
      (info) => makeApi(info),
      (e) => {
        localApi = null;
        throw e;
      },
    );
  }
  return localApi;
}

/// The cloud's report API through the program's proxy; null when this desktop works without the
/// cloud services (`localOnly`, or no report base).
export async function connectCloudApi() {
  const info = await pageHostInfo();
  if (info.localOnly || !info.cloud?.reportBase || !info.cloudProxy) return null;
  return makeApi(info, { cloud: true });
}
