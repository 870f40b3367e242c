import assert from "node:assert/strict";
import test from "node:test";

import { formProblem, formValues, recordFromForm } from "../app/js/screens/connection_record.js";

// A record as the listing gives it, with members the form never shows.
const listed = {
  connectionId: "pg",
  name: "Sales",
  owner: { kind: "library", workspaceId: 7 },
  sourceType: "postgresql",
  host: "db.local",
  port: 5432,
  database: "sales",
  instance: "main",
  tls: { mode: "strict", caPem: "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n" },
  odbc: { dsn: "SalesDsn" },
  timeZone: "Europe/Berlin",
  credential: { kind: "password", user: "ann" },
  etag: "\"v3\"",
};

test("a saved edit keeps every member the form does not show and sends no tag member", () => {
  const values = { ...formValues(listed), name: "  Sales (EU) ", port: "6432" };
  const saved = recordFromForm(listed, values, "7");
  const { etag: _, ...stored } = listed;
  assert.deepEqual(saved, { ...stored, name: "Sales (EU)", port: 6432 });
  assert.equal("etag" in saved, false);
  // The form's members stand where the record had them, so the stored key order is kept.
  assert.deepEqual(Object.keys(saved), Object.keys(listed).filter((k) => k !== "etag"));
});

test("the form of a record reads back as the same record", () => {
  const { etag: _, ...stored } = listed;
  assert.deepEqual(recordFromForm(listed, formValues(listed), "7"), stored);
});

test("a new record is owned by the library named and signs in as the form says", () => {
  const values = { ...formValues(null), connectionId: "new-1", name: "N", host: " h ", credentialKind: "integrated",
    user: "ignored" };
  assert.deepEqual(recordFromForm(null, values, "9000000000000"), {
    connectionId: "new-1",
    name: "N",
    owner: { kind: "library", workspaceId: 9000000000000 },
    sourceType: "postgresql",
    host: "h",
    port: 0,
    database: "",
    tls: { mode: "strict" },
    credential: { kind: "integrated" },
  });
});

test("a pin keeps the other TLS settings; a changed or cleared pin drops the PEM of the old one", () => {
  const thumbprint = "AB".repeat(32);
  const pin = (record, typed) => recordFromForm(record, { ...formValues(record), pinnedThumbprint: typed }, "7").tls;
  const pinned = { ...listed, tls: pin(listed, ` ${thumbprint} `) };
  assert.deepEqual(pinned.tls, { ...listed.tls, pinnedThumbprint: "ab".repeat(32) });
  assert.equal(formValues(pinned).pinnedThumbprint, "ab".repeat(32));
  assert.deepEqual(pin(pinned, ""), listed.tls);
  const withPem = { ...listed, tls: { ...pinned.tls, pinnedPem: "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n" } };
  assert.deepEqual(pin(withPem, thumbprint), withPem.tls, "the same pin keeps its PEM");
  assert.deepEqual(pin(withPem, "cd".repeat(32)), { ...listed.tls, pinnedThumbprint: "cd".repeat(32) });
  assert.deepEqual(pin(withPem, ""), listed.tls);
  // A record without TLS settings gets the strict mode with its pin, never an empty mode.
  const { tls: _, ...bare } = listed;
  assert.deepEqual(pin(bare, "00"), { mode: "strict", pinnedThumbprint: "00" });
});

test("the form refuses what the local API would refuse, before asking it", () => {
  const good = { ...formValues(listed) };
  const cases = [
    [{}, null],
    [{ connectionId: "" }, "The id is 1 to 128 letters, digits, '_' or '-'."],
    [{ connectionId: "a b" }, "The id is 1 to 128 letters, digits, '_' or '-'."],
    [{ connectionId: "x".repeat(129) }, "The id is 1 to 128 letters, digits, '_' or '-'."],
    [{ connectionId: "A_z-9".repeat(25) }, null],
    [{ name: "   " }, "The connection needs a name."],
    [{ port: "" }, null],
    [{ port: "65535" }, null],
    [{ port: "65536" }, "The port is a number from 0 to 65535."],
    [{ port: "54x" }, "The port is a number from 0 to 65535."],
    [{ port: "-1" }, "The port is a number from 0 to 65535."],
  ];
  for (const [change, expected] of cases) {
    assert.equal(formProblem({ ...good, ...change }), expected, JSON.stringify(change));
  }
});
