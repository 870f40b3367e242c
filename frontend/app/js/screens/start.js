// The start screen: what each of the sidebar's screens is for, by its link.

import { el } from "../ui/dom.js";
import { navigation } from "../router.js";

const kPurposes = {
  "/profile": "who you are on this computer",
  "/libraries": "the folders your workspaces keep their datasets in",
  "/connections": "the databases this computer reads from",
  "/import": "bring a table or a query's rows into a dataset",
  "/datasets": "the datasets, their records, history and refreshes",
};

/// Draws the start screen into `root`.
export function render(root) {
  root.append(
    el(
      "ul",
      { class: "start-list" },
      navigation.map((route) =>
        el("li", {}, el("a", { href: "#" + route.pattern }, route.heading), " \u2014 ", kPurposes[route.pattern] ?? ""),
      ),
    ),
  );
}
