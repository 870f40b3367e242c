import assert from "node:assert/strict";
import test from "node:test";

import { ChangeSet } from "../app/js/change_set.js";

const fields = [
  { name: "id", type: "number" },
  { name: "price", type: "number" },
  { name: "note", type: "text" },
  { name: "region", type: "text" },
];
const editability = {
  direct: false,
  keyFields: ["id", "region"],
  update: { fields: ["price", "note"], clearable: ["note"] },
  insert: null,
  delete: false,
  reasons: [],
};
const row = (rowId, id, price, note = "n", version = 3) => ({ __rowId: rowId, __version: version, id, price, note, region: "east" });

test("edited rows become update rows with the record's id, version, key, old and new values", () => {
  const changes = new ChangeSet({ fields, editability });
  const a = row(101, 1, 10);
  const b = row(102, 2, 20, "keep", 7);
  changes.edit(b, "price", " 22 ");
  changes.edit(a, "price", "11.5");
  changes.edit(a, "note", "changed");
  changes.edit(b, "note", "");
  assert.equal(changes.size, 2);
  assert.deepEqual(changes.toChangeSet(), {
    rows: [
      { rowIndex: 0, kind: "update", rowId: 102, version: 7, key: { id: 2, region: "east" }, old: { price: 20, note: "keep" }, new: { price: 22 }, cleared: ["note"] },
      { rowIndex: 1, kind: "update", rowId: 101, version: 3, key: { id: 1, region: "east" }, old: { price: 10, note: "n" }, new: { price: 11.5, note: "changed" }, cleared: [] },
    ],
  });
  assert.equal(changes.shown(a, "price"), 11.5);
  assert.equal(changes.shown(b, "note"), null);
  assert.equal(changes.shown(a, "id"), 1);
  assert.ok(changes.edited(a, "note") && !changes.edited(a, "id"));
});

test("a value typed back to what the row held is no edit, and a row without edits leaves the set", () => {
  const changes = new ChangeSet({ fields, editability });
  const a = row(101, 1, 10);
  changes.edit(a, "price", "12");
  changes.edit(a, "note", "x");
  changes.edit(a, "price", "10");
  assert.deepEqual(changes.toChangeSet().rows.map((r) => r.new), [{ note: "x" }]);
  changes.edit(a, "note", "n");
  assert.equal(changes.size, 0);
  assert.deepEqual(changes.toChangeSet(), { rows: [] });
});

test("values the dataset does not take are refused and leave the set as it was", () => {
  const changes = new ChangeSet({ fields, editability });
  const a = row(101, 1, 10);
  changes.edit(a, "price", "15");
  const before = JSON.stringify(changes.toChangeSet());
  const refusals = [
    ["price", "ten", 'price takes a number, not "ten".'],
    ["price", "", 'price takes a number, not "".'],
    ["price", "Infinity", 'price takes a number, not "Infinity".'],
    ["id", "5", "id can't be changed here."],
    ["region", "west", "region can't be changed here."],
  ];
  for (const [field, text, why] of refusals) {
    assert.throws(() => changes.edit(a, field, text), { message: why }, `${field} ${text}`);
  }
  assert.equal(JSON.stringify(changes.toChangeSet()), before);
});

test("a dataset without an update offered has nothing editable; a clear-only field takes only emptying", () => {
  assert.equal(new ChangeSet({ fields, editability: null }).editable("price"), false);
  const clearOnly = new ChangeSet({ fields, editability: { ...editability, update: { fields: [], clearable: ["note"] } } });
  const a = row(101, 1, 10);
  assert.throws(() => clearOnly.edit(a, "note", "x"), { message: "note can only be emptied." });
  clearOnly.edit(a, "note", "");
  assert.deepEqual(clearOnly.toChangeSet().rows[0].cleared, ["note"]);
  clearOnly.clear();
  assert.equal(clearOnly.size, 0);
});
