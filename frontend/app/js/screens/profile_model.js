// What the Local profile screen makes of its form and of the shell's answers, apart from the page
// so that Node's tests can read it.

/// Said wherever the profile is edited: the shell takes the profile as given (nothing checks it),
/// so the screen must not pass it off as a sign-in that something vouched for.
export const kProfileNote = "A local profile belongs to this computer only; nothing vouches for it.";

/// The roles a workspace membership may have, lowest first, as the shell reads them.
export const kRoles = ["guest", "viewer", "editor", "manager", "admin", "owner"];

/// The whole number `text` spells in decimal digits (surrounding blanks allowed), or null. Numbers
/// past 2^53 - 1 are refused: JSON numbers travel as doubles here, and a larger id would reach the
/// shell as a neighbouring one.
export function wholeNumber(text) {
  const digits = String(text).trim();
  if (!/^[0-9]+$/.test(digits)) return null;
  const value = Number(digits);
  return Number.isSafeInteger(value) ? value : null;
}

/// The identity the form's values describe, or the first problem with them.
///
/// `form` is {name, userId, workspaces: [{workspaceId, name, role, ownerId?, saveAsDataset?}]},
/// each value the text of its field but the last two, which a row of a kept workspace carries as
/// the shell gave them. Gives {identity} (the shell's form: userId, name, workspaces of
/// workspaceId, name, role and the two carried members where given) or {problem}.
export function readIdentity(form) {
  const name = String(form.name ?? "").trim();
  if (name === "") return { problem: "Give the profile a name." };
  const userId = wholeNumber(form.userId ?? "");
  if (userId === null) return { problem: "The user number is a whole number of at most 9007199254740991." };
  const workspaces = [];
  const seen = new Set();
  for (const [index, row] of (form.workspaces ?? []).entries()) {
    const place = `Workspace ${index + 1}`;
    const workspaceId = wholeNumber(row.workspaceId ?? "");
    if (workspaceId === null || workspaceId === 0)
      return { problem: `${place}: its number is a whole number from 1 to 9007199254740991.` };
    if (seen.has(workspaceId)) return { problem: `${place}: workspace ${workspaceId} is listed twice.` };
    seen.add(workspaceId);
    const workspaceName = String(row.name ?? "").trim();
    if (workspaceName === "") return { problem: `${place}: give the workspace a name.` };
    if (!kRoles.includes(row.role)) return { problem: `${place}: choose one of the roles ${kRoles.join(", ")}.` };
    const workspace = { workspaceId, name: workspaceName, role: row.role };
    // What the form has no field for goes back as the kept profile had it, never dropped.
    if (row.ownerId !== undefined) workspace.ownerId = row.ownerId;
    if (row.saveAsDataset !== undefined) workspace.saveAsDataset = row.saveAsDataset;
    workspaces.push(workspace);
  }
  return { identity: { userId, name, workspaces } };
}

/// The sentence that tells the profile's state from `identity_status`'s answer.
export function statusSentence(status) {
  const identity = status?.identity;
  if (status?.signedIn && identity) return `Signed in as ${identity.name} (user ${identity.userId}).`;
  if (identity) return `Not signed in: the profile of ${identity.name} is kept, but its sign-in has lapsed.`;
  return "Not signed in.";
}

/// The form's values for a kept identity (the empty form for none).
export function formOfIdentity(identity) {
  if (!identity) return { name: "", userId: "", workspaces: [] };
  return {
    name: identity.name,
    userId: String(identity.userId),
    workspaces: identity.workspaces.map((w) => ({
      workspaceId: String(w.workspaceId),
      name: w.name,
      role: w.role,
      ownerId: w.ownerId ?? null,
      saveAsDataset: w.saveAsDataset === true,
    })),
  };
}
