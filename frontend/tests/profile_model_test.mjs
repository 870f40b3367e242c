import assert from "node:assert/strict";
import test from "node:test";

import { formOfIdentity, readIdentity, statusSentence, wholeNumber } from "../app/js/screens/profile_model.js";

test("a number field reads decimal digits only, and no number a double cannot hold exactly", () => {
  const cases = [
    ["42", 42],
    [" 42 ", 42],
    ["007", 7],
    ["0", 0],
    ["9007199254740991", 9007199254740991],
    ["9007199254740992", null],
    ["18446744073709551615", null],
    ["", null],
    ["  ", null],
    ["-1", null],
    ["+1", null],
    ["1e3", null],
    ["4.0", null],
    ["0x10", null],
    ["12x", null],
    ["١٢", null],
  ];
  for (const [text, value] of cases) assert.equal(wholeNumber(text), value, JSON.stringify(text));
});

test("the form becomes the shell's identity, trimmed, or says what is wrong with it", () => {
  const sales = { workspaceId: "7", name: " Sales ", role: "editor" };
  const good = readIdentity({ name: " Ann ", userId: "42", workspaces: [sales, { workspaceId: "8", name: "HR", role: "viewer" }] });
  assert.deepEqual(good, {
    identity: {
      userId: 42,
      name: "Ann",
      workspaces: [
        { workspaceId: 7, name: "Sales", role: "editor" },
        { workspaceId: 8, name: "HR", role: "viewer" },
      ],
    },
  });
  assert.deepEqual(readIdentity({ name: "Ann", userId: "0", workspaces: [] }), {
    identity: { userId: 0, name: "Ann", workspaces: [] },
  });
  const problems = [
    [{ name: "  ", userId: "42", workspaces: [] }, "Give the profile a name."],
    [{ name: "Ann", userId: "4 2", workspaces: [] }, "The user number is a whole number of at most 9007199254740991."],
    [{ name: "Ann", userId: "9007199254740993", workspaces: [] }, "The user number is a whole number of at most 9007199254740991."],
    [
      { name: "Ann", userId: "42", workspaces: [sales, { ...sales, workspaceId: "0" }] },
      "Workspace 2: its number is a whole number from 1 to 9007199254740991.",
    ],
    [
      { name: "Ann", userId: "42", workspaces: [sales, { ...sales, workspaceId: "07" }] },
      "Workspace 2: workspace 7 is listed twice.",
    ],
    [{ name: "Ann", userId: "42", workspaces: [{ ...sales, name: "" }] }, "Workspace 1: give the workspace a name."],
    [
      { name: "Ann", userId: "42", workspaces: [{ ...sales, role: "Editor" }] },
      "Workspace 1: choose one of the roles guest, viewer, editor, manager, admin, owner.",
    ],
  ];
  for (const [form, problem] of problems) assert.deepEqual(readIdentity(form), { problem }, JSON.stringify(form));
});

test("the state sentence follows the shell's answer, not the identity alone", () => {
  const ann = { userId: 42, name: "Ann", workspaces: [] };
  assert.equal(statusSentence({ identity: ann, signedIn: true }), "Signed in as Ann (user 42).");
  assert.equal(
    statusSentence({ identity: ann, signedIn: false }),
    "Not signed in: the profile of Ann is kept, but its sign-in has lapsed.",
  );
  assert.equal(statusSentence({ identity: null, signedIn: false }), "Not signed in.");
  assert.equal(statusSentence(null), "Not signed in.");
});

test("a kept identity fills the form and reads back as itself, with what the form has no field for", () => {
  const identity = {
    userId: 42,
    name: "Ann",
    workspaces: [
      { workspaceId: 7, name: "Sales", role: "editor", ownerId: null, saveAsDataset: false },
      { workspaceId: 8, name: "HR", role: "manager", ownerId: 40, saveAsDataset: true },
    ],
  };
  assert.deepEqual(readIdentity(formOfIdentity(identity)), { identity });
  assert.deepEqual(formOfIdentity(null), { name: "", userId: "", workspaces: [] });
});
