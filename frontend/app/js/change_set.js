// The edits a person makes to a dataset's records before they are sent back to where the rows
// came from. Each edited row becomes one row of the change set `writeback_submit` takes: its
// record id and the version the edit was made on (so that a row changed meanwhile is refused, not
// overwritten), its key fields' values, the values before and after and the fields emptied. Only
// what the dataset's "editability" offers for an update can be edited; a value typed back to what
// the row held is no edit.

/// The value `text` stands for in a field of `type` ("text", "number" or "date"), or throws the
/// sentence that says why it cannot. Empty text is handled by the caller.
export function parseCell(type, text, field) {
  if (type === "number") {
    const trimmed = text.trim();
    const number = trimmed === "" ? NaN : Number(trimmed);
    if (!Number.isFinite(number)) throw new Error(`${field} takes a number, not "${text}".`);
    return number;
  }
  return text;
}

function sameValue(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

/// The edits of one dataset's records. `fields`: the dataset's [{name, type}]; `editability`: the
/// manifest's, whose "update" names the fields an update may set ("fields") and empty
/// ("clearable") and whose "keyFields" pick a row where it came from.
export class ChangeSet {
  constructor({ fields = [], editability = null } = {}) {
    this.types = new Map(fields.map((f) => [f.name, f.type]));
    const update = editability?.update ?? null;
    this.updatable = new Set(update?.fields ?? []);
    this.clearable = new Set(update?.clearable ?? []);
    this.keyFields = Array.isArray(editability?.keyFields) ? editability.keyFields : [];
    // By record id, in the order the rows were first edited: the row as read and its changes
    // ({field: {value} | {cleared: true}}).
    this.edits = new Map();
  }

  /// Whether `field` may be changed (or emptied) by an update.
  editable(field) {
    return this.updatable.has(field) || this.clearable.has(field);
  }

  /// How many rows hold an edit.
  get size() {
    return this.edits.size;
  }

  /// Records that `field` of `row` (a records line: "__rowId", "__version" and its fields) now
  /// reads `text`. Empty text empties a clearable field. Throws the sentence of a value that
  /// cannot be taken; the change set is then as it was.
  edit(row, field, text) {
    if (!this.editable(field)) throw new Error(`${field} can't be changed here.`);
    const id = row.__rowId;
    let change;
    if (text === "" && this.clearable.has(field)) change = { cleared: true };
    else if (!this.updatable.has(field)) throw new Error(`${field} can only be emptied.`);
    else change = { value: parseCell(this.types.get(field) ?? "text", text, field) };
    const entry = this.edits.get(id) ?? { row, changes: new Map() };
    const unchanged = change.cleared ? row[field] === null || row[field] === undefined : sameValue(change.value, row[field]);
    if (unchanged) entry.changes.delete(field);
    else entry.changes.set(field, change);
    if (entry.changes.size === 0) this.edits.delete(id);
    else this.edits.set(id, entry);
  }

  /// Whether `field` of `row` holds an edit.
  edited(row, field) {
    return this.edits.get(row.__rowId)?.changes.has(field) === true;
  }

  /// The value `field` of `row` shows: the edit's (null when emptied), else the row's own.
  shown(row, field) {
    const change = this.edits.get(row.__rowId)?.changes.get(field);
    if (change === undefined) return row[field];
    return change.cleared ? null : change.value;
  }

  /// The change set as `writeback_submit` takes it: {"rows":[…]}, one update per edited row,
  /// "rowIndex" counted from 0 in the order the rows were first edited.
  toChangeSet() {
    const rows = [];
    for (const { row, changes } of this.edits.values()) {
      const key = Object.fromEntries(this.keyFields.map((k) => [k, row[k] ?? null]));
      const old = {};
      const set = {};
      const cleared = [];
      for (const [field, change] of changes) {
        old[field] = row[field] ?? null;
        if (change.cleared) cleared.push(field);
        else set[field] = change.value;
      }
      rows.push({
        rowIndex: rows.length,
        kind: "update",
        rowId: row.__rowId,
        version: row.__version,
        key,
        old,
        new: set,
        cleared,
      });
    }
    return { rows };
  }

  /// Forgets every edit.
  clear() {
    this.edits.clear();
  }
}
