// Which library a screen works in: the route's "owner", else the first open library, else the
// first library not open (which the screen then offers to open), else this computer's own.
// A library that is not open shows nothing of its own through the local API (which answers for it
// from a store that holds none of its items), so a screen says so and offers "Open library" rather
// than seem empty.

import { connectApi, kComputerOwner } from "./api.js";
import { invoke } from "./ipc.js";
import { hashOf } from "./router.js";
import { el } from "./ui/dom.js";
import { makeMessage } from "./ui/message.js";

/// The libraries as `library_list` gives them; none when nobody is signed in to list them.
export async function openLibraries() {
  try {
    return await invoke("library_list");
  } catch {
    // Nobody signed in lists no library; the computer's own is still there.
    return [];
  }
}

/// The owner a screen shows for `route` among `libraries`.
export function chosenOwner(route, libraries) {
  const asked = route.query.get("owner");
  if (asked !== null && /^\d+$/.test(asked)) return asked;
  const chosen = libraries.find((library) => library.mounted) ?? libraries[0];
  return chosen ? String(chosen.workspaceId) : kComputerOwner;
}

/// The library of `owner` among `libraries` when it is listed and not open; else null.
export function closedLibrary(owner, libraries) {
  return libraries.find((library) => String(library.workspaceId) === owner && !library.mounted) ?? null;
}

/// The choices of a Library field: the open libraries, those not open (said so), this computer's
/// own records, and `owner` itself when it is none of them.
export function libraryOptions(owner, libraries) {
  const options = [
    ...libraries.map((l) => ({ value: String(l.workspaceId), label: `${l.workspaceName} (${l.workspaceId})${l.mounted ? "" : ", not open"}` })),
    { value: kComputerOwner, label: "This computer" },
  ];
  if (!options.some((o) => o.value === owner)) options.unshift({ value: owner, label: `Library ${owner}` });
  return options;
}

/// The Library choice of a screen at `path`, whose change opens `path` for the chosen library.
export function libraryPicker(owner, libraries, path = "/datasets") {
  const select = el(
    "select",
    {
      name: "owner",
      on: { change: () => { window.location.hash = hashOf(path, { owner: select.value }); } },
    },
    libraryOptions(owner, libraries).map((o) => el("option", { value: o.value, selected: o.value === owner }, o.label)),
  );
  return el("label", { class: "field datasets-library" }, el("span", { class: "field-label" }, "Library"), select);
}

/// What a screen shows where the datasets or reports of `library` (a `library_list` entry that is
/// not open) would be: that it is not open, and "Open library", which opens it and then draws the
/// screen again (`opened`, by default the route shown anew).
export function closedLibraryNotice(library, what = "datasets and reports", opened = () => window.dispatchEvent(new HashChangeEvent("hashchange"))) {
  const failure = makeMessage();
  const open = el("button", { type: "button", class: "library-open" }, "Open library");
  open.addEventListener("click", async () => {
    open.disabled = true;
    failure.clear();
    try {
      await invoke("library_open", { workspaceId: library.workspaceId });
      opened();
    } catch (e) {
      failure.error(e);
      open.disabled = false;
    }
  });
  return el(
    "div",
    { class: "library-closed", role: "status", dataset: { workspace: String(library.workspaceId) } },
    el("p", {}, `The library of ${library.workspaceName} is not open, so its ${what} are not shown. `, open),
    failure.element,
  );
}

/// What a library's screen starts from: the local API, the libraries and the owner chosen, the
/// owner's library when it is not open (else null), and the screen's message line; null when the
/// API cannot be reached (its failure is then shown in `root`) or the route ended meanwhile.
export async function startLibraryScreen(root, route) {
  const message = makeMessage();
  let api;
  try {
    api = await connectApi();
  } catch (e) {
    root.append(message.element);
    message.error(e);
    return null;
  }
  const libraries = await openLibraries();
  if (route.signal?.aborted) return null;
  const owner = chosenOwner(route, libraries);
  return { api, libraries, owner, closed: closedLibrary(owner, libraries), message };
}
