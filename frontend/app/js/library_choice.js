// Which library a screen works in: the route's "owner", else the first open library, else this
// computer's own.

import { connectApi, kComputerOwner } from "./api.js";
import { invoke } from "./ipc.js";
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
  const open = libraries.find((library) => library.mounted);
  return open ? String(open.workspaceId) : kComputerOwner;
}

/// What a library's screen starts from: the local API, the libraries and the owner chosen, and the
/// screen's message line; null when the API cannot be reached (its failure is then shown in
/// `root`) or the route ended meanwhile.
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
  return { api, libraries, owner: chosenOwner(route, libraries), message };
}
