// Which library a screen works in: the route's "owner", else the first open library, else this
// computer's own.

import { kComputerOwner } from "./api.js";
import { invoke } from "./ipc.js";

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
