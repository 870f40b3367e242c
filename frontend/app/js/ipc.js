// The page's side of the shell's commands. In the window (a page of qvr://localhost) calls are
// POST requests to the "ipc" scheme and the shell hands events and channel messages to
// window.qvrIpcDeliver, awaiting what it returns before the next; served over HTTP by the test host,
// calls go to "/ipc/{name}?window={label}" and the same deliveries come as server-sent events.
// Over HTTP the test host asks of every call and stream what the local API asks: the launch key as
// the bearer token and the front end's "x-requested-with" (the browser adds the page's origin).
// The page has the key from whoever opened it, as `qvrHostKey`, set before its scripts ran.

import { CommandError } from "./errors.js";

const inWindow = window.location.protocol === "qvr:";
const windowLabel = new URLSearchParams(window.location.search).get("window") || "main";

const listeners = new Map();
const channels = new Map();
let nextChannel = 1;
let eventsOpened = null;

export { CommandError };

function callUrl(name) {
  if (inWindow) return "ipc://localhost/" + encodeURIComponent(name);
  return "/ipc/" + name + "?window=" + encodeURIComponent(windowLabel);
}

function hostHeaders() {
  if (inWindow) return {};
  return { authorization: `Bearer ${globalThis.qvrHostKey ?? ""}`, "x-requested-with": "qzd" };
}

function isBytes(value) {
  return value instanceof Uint8Array || value instanceof ArrayBuffer || value instanceof Blob;
}

// The shell's refusal as the page meets it: a `CmdError` object of a 400 keeps its members, a bare
// JSON string (an argument error, an unknown or refused command) is the message with no code, and
// any other body is the message as it came.
function refusal(status, text) {
  let value = text;
  try {
    value = JSON.parse(text);
  } catch {
    // not JSON: the text is the message
  }
  if (value !== null && typeof value === "object" && typeof value.code === "string") {
    return new CommandError(value.code, typeof value.message === "string" ? value.message : "", {
      status,
      certificate: value.certificate ?? null,
      detail: value.detail ?? null,
      driverCode: value.driverCode ?? null,
    });
  }
  return new CommandError(null, typeof value === "string" ? value : text, { status });
}

/// Calls command `name` with JSON arguments, or with bytes (a Uint8Array, ArrayBuffer or Blob)
/// and their "x-qvr-*" headers. Resolves with the answer: the JSON value, or a Uint8Array when the
/// shell answers bytes. Rejects with a CommandError for every answer that is not a success.
export async function invoke(name, args = {}, headers = {}) {
  const raw = isBytes(args);
  const response = await fetch(callUrl(name), {
    method: "POST",
    // What the shell answers is never followed elsewhere, the call's headers with it.
    redirect: "error",
    headers: { "content-type": raw ? "application/octet-stream" : "application/json", ...headers, ...hostHeaders() },
    body: raw ? args : JSON.stringify(args),
  });
  if (!response.ok) throw refusal(response.status, await response.text());
  const type = response.headers.get("content-type") || "";
  if (type.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer());
  const text = await response.text();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new CommandError(null, `command ${name}: the answer is not JSON: ${e.message}`, { status: response.status });
  }
}

/// A channel for a command's messages: pass it among the arguments; `handler` gets each message.
export function channel(handler) {
  const id = nextChannel++;
  channels.set(String(id), handler);
  openEvents();
  return {
    id,
    toJSON: () => `qvr-channel:${id}`,
    close: () => channels.delete(String(id)),
  };
}

/// Calls `handler` with the payload of every event `name`; gives the function that stops it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  openEvents();
  return () => listeners.get(name)?.delete(handler);
}

async function deliver(kind, key, message) {
  const value = JSON.parse(message);
  if (kind === "channel") {
    const handler = channels.get(key);
    if (handler) await handler(value);
    return null;
  }
  const handlers = [...(listeners.get(key) || [])];
  await Promise.all(handlers.map((handler) => handler(value)));
  return null;
}

/// Resolves once deliveries reach the page: at once in the window; over HTTP once the test host's
/// event stream is connected, since what the host sends before that is not kept for the page.
export function eventsReady() {
  openEvents();
  return eventsOpened ?? Promise.resolve();
}

function openEvents() {
  if (inWindow || eventsOpened) return;
  eventsOpened = new Promise((resolve) => {
    readEvents(resolve).catch(() => {
      // The stream broke off, as it does when the host ends: nothing more is delivered.
    });
  });
}

// One event of the stream: its "data:" lines joined; a comment (": open") has none.
function takeEvent(block) {
  const data = block
    .split("\n")
    .filter((line) => line.startsWith("data:"))
    .map((line) => line.slice(line.startsWith("data: ") ? 6 : 5))
    .join("\n");
  if (data === "") return;
  const line = JSON.parse(data);
  if ("event" in line) deliver("event", line.event, JSON.stringify(line.payload));
  else if ("channel" in line) deliver("channel", String(line.channel), JSON.stringify(line.message));
}

// Read off a fetch rather than an EventSource, which cannot send the key. The host has the stream
// in place before it answers, so `opened` is called once the answer came; a refused stream never
// opens.
async function readEvents(opened) {
  const response = await fetch("/ipc/events?window=" + encodeURIComponent(windowLabel), { redirect: "error", headers: hostHeaders() });
  if (!response.ok || !response.body) return;
  opened();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    pending += value;
    for (let end = pending.indexOf("\n\n"); end >= 0; end = pending.indexOf("\n\n")) {
      takeEvent(pending.slice(0, end));
      pending = pending.slice(end + 2);
    }
  }
}

if (inWindow) window.qvrIpcDeliver = deliver;
