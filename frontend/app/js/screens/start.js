// The start screen: what each of the sidebar's screens is for, by its link.

import { el } from "../ui/dom.js";
import { navigation } from "../router.js";
import { recoveryOffer } from "./document.js";

const kPurposes = {
  "/profile": "who you are on this computer",
  "/libraries": "the folders your workspaces keep their datasets in",
  "/connections": "the databases this computer reads from",
  "/import": "bring a table or a query's rows into a dataset",
  "/datasets": "the datasets, their records, history and refreshes",
  "/about": "this program's version and whether it needs an update",
};

/// Draws the start screen into `root`: the screens, then the recovery copies a run left behind.
export async function render(root, route = {}) {
  root.append(
    el(
      "ul",
      { class: "start-list" },
      navigation.map((entry) =>
        el("li", {}, el("a", { href: "#" + entry.pattern }, entry.heading), " \u2014 ", kPurposes[entry.pattern] ?? ""),
      ),
      el("li", {}, el("a", { href: "#/desktop/document", id: "start-documents" }, "Documents"), " \u2014 open a report file, or one of the recent ones"),
    ),
  );
  const offer = await recoveryOffer();
  if (offer && !route.signal?.aborted) root.append(offer);
}
