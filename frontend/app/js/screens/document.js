// A document window's screen: it names the file it was opened on; the document itself comes later.

import { el } from "../ui/dom.js";

/// Draws the screen for `route` into `root`: the file of the route's "path", as text.
export function render(root, route) {
  const path = route.query.get("path");
  if (path !== null) root.append(el("p", { class: "document-path" }, el("code", {}, path)));
}
