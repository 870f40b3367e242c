// The start screen: what each of the sidebar's screens is for, by its link; the libraries that are
// not open, each with its "Open library"; then the recovery copies a run left behind.

import { closedLibraryNotice, openLibraries } from "../library_choice.js";
import { el } from "../ui/dom.js";
import { navigation } from "../router.js";
import { recoveryOffer } from "./document.js";

/// What each screen of the sidebar is for, by its route.
export const kPurposes = {
  "/profile": "who you are on this computer",
  "/libraries": "the folders your workspaces keep their datasets in",
  "/connections": "the databases this computer reads from",
  "/import": "bring a table or a query's rows into a dataset",
  "/datasets": "the datasets, their records, history and refreshes",
  "/approvals": "the query texts and write actions this computer lets a connection run",
  "/reports": "charts and tables of a library's datasets, to print or keep as a report file",
  "/account/workbench": "run a query script over a library's datasets",
  "/about": "this program's version and whether it needs an update",
};

function entryLine(href, heading, purpose, attrs = {}) {
  return el("li", {}, el("a", { href, ...attrs }, heading), purpose ? [" \u2014 ", purpose] : null);
}

/// Draws the start screen into `root`.
export async function render(root, route = {}) {
  const list = el(
    "ul",
    { class: "start-list" },
    navigation.map((entry) => entryLine("#" + entry.pattern, entry.heading, kPurposes[entry.pattern])),
    entryLine("#/desktop/document", "Documents", "open a report file, or one of the recent ones", { id: "start-documents" }),
  );
  root.append(list);
  const closed = (await openLibraries()).filter((library) => !library.mounted);
  if (route.signal?.aborted) return;
  list.dataset.closedLibraries = String(closed.length);
  if (closed.length > 0) root.append(el("div", { class: "start-libraries" }, closed.map((library) => closedLibraryNotice(library))));
  const offer = await recoveryOffer();
  if (offer && !route.signal?.aborted) root.append(offer);
}
