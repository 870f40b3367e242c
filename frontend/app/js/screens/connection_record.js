// A connection record as the form edits it. The form shows a few of the record's members; every
// other member of the record read (a time zone, ODBC settings, a CA) is carried through a save
// unchanged, so that editing the name never drops what another program or version wrote.

/** What the local API takes as a connection id. */
export const kConnectionIdRule = /^[A-Za-z0-9_-]{1,128}$/;

/** The source types a record may name, as the record writes them, with their labels. */
export const kSourceTypes = [
  ["postgresql", "PostgreSQL"],
  ["mysql", "MySQL or MariaDB"],
  ["sqlserver", "SQL Server"],
  ["oracle", "Oracle"],
  ["odbc", "ODBC"],
];

/** The members of `record` as it is stored: the listing's "etag" is the tag, not a member. */
export function storedMembers(record) {
  const { etag: _tag, ...members } = record;
  return members;
}

/** The values the form shows for `record` (a stored record, or none for a new one). */
export function formValues(record) {
  const r = record || {};
  const credential = r.credential || { kind: "password", user: "" };
  return {
    connectionId: r.connectionId || "",
    name: r.name || "",
    sourceType: r.sourceType || "postgresql",
    host: r.host || "",
    port: r.port ? String(r.port) : "",
    database: r.database || "",
    credentialKind: credential.kind || "integrated",
    user: credential.kind === "password" ? credential.user || "" : "",
    pinnedThumbprint: (r.tls && r.tls.pinnedThumbprint) || "",
  };
}

/** Why the form's `values` cannot be saved, or null when they can. */
export function formProblem(values) {
  if (!kConnectionIdRule.test(values.connectionId)) {
    return "The id is 1 to 128 letters, digits, '_' or '-'.";
  }
  if (values.name.trim() === "") return "The connection needs a name.";
  if (values.port !== "" && !(/^\d+$/.test(values.port) && Number(values.port) <= 65535)) {
    return "The port is a number from 0 to 65535.";
  }
  return null;
}

/** The record to store: `base`'s members (the record read, or none) with the form's `values`
 * over them, owned by the library of workspace `owner` (decimal text). */
export function recordFromForm(base, values, owner) {
  const record = base ? storedMembers(base) : {};
  const tls = { mode: "strict", ...((base && base.tls) || {}) };
  const pin = values.pinnedThumbprint.trim().toLowerCase();
  // A pinned certificate's PEM belongs to its thumbprint: kept beside another, no server would
  // ever match both.
  if (pin !== (tls.pinnedThumbprint ?? "").trim().toLowerCase()) delete tls.pinnedPem;
  if (pin === "") delete tls.pinnedThumbprint;
  else tls.pinnedThumbprint = pin;
  return {
    ...record,
    connectionId: values.connectionId,
    name: values.name.trim(),
    owner: { kind: "library", workspaceId: Number(owner) },
    sourceType: values.sourceType,
    host: values.host.trim(),
    port: values.port === "" ? 0 : Number(values.port),
    database: values.database.trim(),
    tls,
    credential: values.credentialKind === "password" ? { kind: "password", user: values.user.trim() }
      : { kind: values.credentialKind },
  };
}
