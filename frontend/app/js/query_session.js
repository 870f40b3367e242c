// A query session of the local API (POST "/query/sessions") and the scripts run in it (POST
// "/query", whose answer is one JSON event a line). The session is kept alive by a ping while it
// is open and deleted when it is closed, its screen's signal ends it or its window closes (the
// last with a request that outlives the page).

/// How often an open session is pinged; the API keeps one 1,200 seconds after its last ping.
const kPingMs = 300_000;

/// A script's refusal, as its "error" line gives it: `code`, the sentence as `message`, and its
/// place: `line`, and `start` and `end` in UTF-16 units of the script.
export class QueryError extends Error {
  constructor({ code = "query", text = "the query failed", line = null, start = null, end = null } = {}) {
    super(text);
    this.name = "QueryError";
    this.code = code;
    this.line = line;
    this.start = start;
    this.end = end;
  }
}

/// The first result set of a run's event lines (an async iterable of parsed lines):
/// {columns: [{name, type, source}], rows: [[cell, …]], truncated}. An "error" line rejects with
/// a QueryError; a run that ends without "done" or without a result set rejects too, since a
/// result cut short would be drawn as if it were all there is.
export async function firstResult(lines) {
  let result = null;
  let set = null;
  let ended = false;
  let done = false;
  for await (const line of lines) {
    if (Array.isArray(line)) {
      if (result !== null && !ended) result.rows.push(line);
      continue;
    }
    switch (line?.event) {
      case "resultStart":
        if (result === null) {
          result = { columns: Array.isArray(line.columns) ? line.columns : [], rows: [], truncated: false };
          set = line.set;
        }
        break;
      case "resultEnd":
        if (line.set === set && !ended) {
          ended = true;
          result.truncated = line.truncated === true;
        }
        break;
      case "error":
        throw new QueryError(line);
      case "done":
        done = true;
        break;
      default:
        break;
    }
  }
  if (!done) throw new QueryError({ code: "query", text: "the query's answer ended before it was done" });
  if (result === null || !ended) throw new QueryError({ code: "query", text: "the query gave no result" });
  return result;
}

/// Opens a session of `api` in library `owner`; `signal` (a screen's) closes it when it ends.
/// Gives {id, run(text, {maxRows}), close()}: `run` resolves with the first result set of the
/// script (see `firstResult`); runs asked together go one after another.
export async function openQuerySession(api, owner, signal, page = globalThis) {
  const opened = await api.post("/query/sessions", undefined, { owner, signal });
  const id = opened?.sessionId;
  if (typeof id !== "string" || id === "") throw new QueryError({ code: "session", text: "the API answered no query session" });
  const path = "/query/sessions/" + encodeURIComponent(id);
  let closed = false;
  // A session runs one script at a time: each run starts once the one before it has ended.
  let queue = Promise.resolve();
  const ping = setInterval(() => {
    api.post(path + "/ping", undefined, { owner }).catch(() => {});
  }, kPingMs);
  const close = ({ keepalive = false } = {}) => {
    if (closed) return;
    closed = true;
    clearInterval(ping);
    page.removeEventListener?.("pagehide", onHide);
    api.del(path, { owner, keepalive }).catch(() => {});
  };
  const onHide = () => close({ keepalive: true });
  page.addEventListener?.("pagehide", onHide);
  signal?.addEventListener("abort", () => close(), { once: true });
  return {
    id,
    close: () => close(),
    run(text, { maxRows } = {}) {
      const body = { sessionId: id, text };
      if (maxRows !== undefined) body.maxRows = maxRows;
      const result = queue.then(() => firstResult(api.ndjson("/query", { owner, method: "POST", body, signal })));
      queue = result.catch(() => {});
      return result;
    },
  };
}
