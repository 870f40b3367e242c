// The About screen (#/about): this program's version beside the lowest the cloud accepts
// (`version_status`) and "Check for updates" (`update_check`), whose refusal in a build without
// updates is the message a person reads.

import { invoke } from "../ipc.js";
import { el, fill } from "../ui/dom.js";
import { busyAction, makeMessage } from "../ui/message.js";

/// The sentence that tells whether `status` ({version, minimum, updateRequired}) asks for an update.
export function updateSentence(status) {
  if (status.updateRequired) return `An update is required: the cloud accepts version ${status.minimum} or later.`;
  if (status.minimum === null || status.minimum === undefined) return "No update is required.";
  return `No update is required: the cloud accepts version ${status.minimum} or later.`;
}

function row(label, id, value) {
  return el("tr", {}, el("th", { scope: "row" }, label), el("td", { id }, value));
}

/// Draws the screen into `root`.
export async function render(root, route = {}) {
  const message = makeMessage();
  const facts = el("table", { class: "grid", id: "about-version" });
  const check = el("button", { type: "button", id: "about-update-check" }, "Check for updates");
  root.append(el("p", {}, "Quorvia for this computer."), facts, el("div", { class: "about-actions" }, check), message.element);
  check.addEventListener("click", () => {
    message.clear();
    return busyAction(check, message, async () => {
      const offer = await invoke("update_check");
      message.success(offer === null ? "This is the latest version." : `Version ${offer.version} is available.`);
    });
  });
  try {
    const status = await invoke("version_status");
    if (route.signal?.aborted) return;
    fill(
      facts,
      el(
        "tbody",
        {},
        row("Version", "about-version-number", status.version),
        row("Lowest accepted", "about-minimum", status.minimum ?? "not announced"),
        row("Update", "about-update", updateSentence(status)),
      ),
    );
  } catch (e) {
    message.error(e);
  }
}
