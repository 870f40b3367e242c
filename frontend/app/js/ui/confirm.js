// A question the user answers before something that cannot be undone: a modal <dialog> with the
// question, a confirming and a cancelling button. Escape cancels.

import { el } from "./dom.js";

/// Asks `question`; resolves true when the user confirms, false when they cancel or press Escape.
/// The dialog is removed from the page once answered.
export function confirmDialog(question, { confirm = "OK", cancel = "Cancel", parent = document.body } = {}) {
  return new Promise((resolve) => {
    let answer = false;
    const dialog = el(
      "dialog",
      { class: "confirm" },
      el("p", { class: "confirm-question" }, question),
      el(
        "div",
        { class: "confirm-actions" },
        el("button", { type: "button", class: "confirm-cancel", on: { click: () => dialog.close() } }, cancel),
        el(
          "button",
          {
            type: "button",
            class: "confirm-ok",
            on: {
              click: () => {
                answer = true;
                dialog.close();
              },
            },
          },
          confirm,
        ),
      ),
    );
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    parent.append(dialog);
    dialog.showModal();
  });
}
