// The line under a screen's action that says how it went: a failure's code and message, or a
// success's sentence. It is a live region, so the news is read out as well as shown.

import { errorText } from "../errors.js";
import { el, fill } from "./dom.js";

/// What the line shows for `failure`: its code (null when it has none) and the sentence.
export function failureParts(failure) {
  const code = typeof failure?.code === "string" && failure.code !== "" ? failure.code : null;
  const text = code !== null && typeof failure.message === "string" ? failure.message : errorText(failure);
  return { code, text };
}

/// A message line: {element, error(failure), success(text), clear()}. An error shows its code in
/// a <code> before the sentence and marks the line data-kind="error"; a success data-kind="ok".
export function makeMessage() {
  const element = el("p", { class: "message", role: "status", "aria-live": "polite" });
  return {
    element,
    error(failure) {
      const { code, text } = failureParts(failure);
      element.dataset.kind = "error";
      if (code === null) delete element.dataset.code;
      else element.dataset.code = code;
      fill(element, code === null ? null : [el("code", { class: "message-code" }, code), " "], text);
    },
    success(text) {
      element.dataset.kind = "ok";
      delete element.dataset.code;
      fill(element, text);
    },
    clear() {
      delete element.dataset.kind;
      delete element.dataset.code;
      fill(element);
    },
  };
}

/// Runs `work`, an action of `control`, which waits disabled until the work has ended however it
/// ended. A failure shows on `message`, unless `signal` has ended the screen meanwhile: the
/// screen has gone, and its line with it.
export async function busyAction(control, message, work, signal) {
  control.disabled = true;
  try {
    await work();
  } catch (e) {
    if (!signal?.aborted) message.error(e);
  } finally {
    control.disabled = false;
  }
}
