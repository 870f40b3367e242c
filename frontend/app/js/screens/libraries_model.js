// What the Libraries screen says about libraries and their datasets' refreshes, apart from the
// page so that Node's tests can read it.

/// A dataset's refresh setting (its binding's "refreshSchedule") in words; "none" without one.
export function scheduleText(schedule) {
  if (!schedule) return "none";
  switch (schedule.kind) {
    case "interval":
      return schedule.minutes === 1 ? "every minute" : `every ${schedule.minutes} minutes`;
    case "daily":
      return `daily at ${schedule.at}`;
    case "weekly":
      return `weekly on ${schedule.days.join(", ")} at ${schedule.at}`;
    default:
      return String(schedule.kind);
  }
}

export function yesNo(value) {
  return value ? "yes" : "no";
}

/// An instant of the shell's answers as the screen shows it: RFC 3339 in UTC, to the minute.
export function instantText(text) {
  if (!text) return "";
  const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})(:\d{2}(\.\d+)?)?Z$/.exec(text);
  return match ? `${match[1]} ${match[2]} UTC` : text;
}

/// The note a library's row carries after "Close" asked for it and the library stayed open.
export const kKeptOpenNote =
  "Kept open: its datasets refresh on a schedule, which keeps the library open while Quorvia runs in the background.";

/// The library of workspace `workspaceId` in `list` (library_list's answer), or undefined.
export function libraryOf(list, workspaceId) {
  return list.find((entry) => entry.workspaceId === workspaceId);
}

/// Why the folder `to` cannot be given to library_move, or null. A relative folder would be taken
/// from the program's working folder and kept so in the settings, so that the library would seem
/// to move with the folder the program is started from.
export function moveProblem(to) {
  if (to === "") return "Give the folder to move the library to.";
  if (!to.startsWith("/")) return "Give the folder's whole path, from /.";
  return null;
}
