import assert from "node:assert/strict";
import test from "node:test";

import { CommandError } from "../app/js/errors.js";
import { certificateNameText, mayLackTls, noTlsFailure } from "../app/js/screens/connection_panels.js";

const recordForm = (bytes) => `[${bytes.join(", ")}]`;

test("a certificate's IP names read as addresses, its other names as they are", () => {
  const v6 = (...groups) => groups.flatMap((g) => [g >> 8, g & 0xff]);
  const cases = [
    ["[127, 0, 0, 1]", "127.0.0.1"],
    [recordForm([10, 0, 0, 5]), "10.0.0.5"],
    [recordForm([255, 255, 255, 255]), "255.255.255.255"],
    [recordForm(v6(0, 0, 0, 0, 0, 0, 0, 1)), "::1"],
    [recordForm(v6(0, 0, 0, 0, 0, 0, 0, 0)), "::"],
    [recordForm(v6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)), "2001:db8::1"],
    [recordForm(v6(0xfe80, 0, 0, 0, 0, 0, 0, 0)), "fe80::"],
    // Of two equally long runs the first is shortened; a single zero group stays.
    [recordForm(v6(0x2001, 0xdb8, 0, 0, 1, 0, 0, 1)), "2001:db8::1:0:0:1"],
    [recordForm(v6(0x2001, 0xdb8, 0, 1, 1, 1, 1, 1)), "2001:db8:0:1:1:1:1:1"],
    [recordForm(v6(0xABCD, 0x00ff, 0, 0, 0, 0, 0x1, 0)), "abcd:ff::1:0"],
    [recordForm([...v6(0, 0, 0, 0, 0, 0xffff), 192, 0, 2, 1]), "::ffff:192.0.2.1"],
    ["localhost", "localhost"],
    ["db1.example.test", "db1.example.test"],
    // Not the record's form of an address: shown as it came.
    ["[300, 0, 0, 1]", "[300, 0, 0, 1]"],
    ["[1, 2, 3]", "[1, 2, 3]"],
    ["[127,0,0,1]", "[127,0,0,1]"],
    ["[]", "[]"],
  ];
  for (const [name, shown] of cases) assert.equal(certificateNameText(name), shown, name);
});

test("an IPv6 name reads as the URL parser writes the address", () => {
  // Addresses with runs of zero groups of every length and place; the URL standard shortens
  // them as RFC 5952 does (IPv4-mapped ones aside, which it writes in hexadecimal).
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let n = 0; n < 500; n += 1) {
    const groups = Array.from({ length: 8 }, () => (next() % 3 === 0 ? next() % 65536 : 0));
    if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) continue;
    const written = groups.map((g) => g.toString(16)).join(":");
    const oracle = new URL(`http://[${written}]/`).hostname.slice(1, -1);
    const bytes = groups.flatMap((g) => [g >> 8, g & 0xff]);
    assert.equal(certificateNameText(recordForm(bytes)), oracle, written);
  }
});

test("a probe that found no TLS at the server says so and what to do there; any other outcome says nothing", () => {
  const refusal = (code, message) => new CommandError(code, message, { status: 400 });
  const shown = [
    [refusal("tlsUntrusted", "The server does not offer TLS."), "postgresql", "ssl = on"],
    [refusal("tlsUntrusted", "The server does not offer TLS."), "mysql", "ssl_cert"],
    [refusal("tlsUntrusted", "The server does not support encryption."), "sqlserver", "certificate for encryption"],
  ];
  for (const [probed, sourceType, advice] of shown) {
    const failure = noTlsFailure(probed, sourceType);
    assert.ok(failure instanceof CommandError, sourceType);
    assert.equal(failure.code, "tlsUntrusted");
    assert.ok(failure.message.startsWith(`${probed.message} This program always encrypts its connections`), failure.message);
    assert.ok(failure.message.includes("turn TLS on at the server") && failure.message.includes(advice), failure.message);
    assert.equal(failure.certificate, null);
  }
  const silent = [
    refusal("tlsUntrusted", "The server did not present a certificate."),
    refusal("tlsUntrusted", "The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it."),
    refusal("unreachable", "The server could not be reached from this computer."),
    refusal("unreachable", "The server does not offer TLS."),
    new Error("The server does not offer TLS."),
    null,
  ];
  for (const probed of silent) assert.equal(noTlsFailure(probed, "postgresql"), null, String(probed?.message));
});

test("the test's failures that a server without TLS gives are the ones the probe is asked about", () => {
  const refusal = (code, more = {}) => new CommandError(code, "the message", { status: 400, ...more });
  const at = (sourceType, host = "db.local") => ({ sourceType, host });
  const cases = [
    [refusal("tlsUntrusted"), at("postgresql"), true],
    [refusal("tlsUntrusted"), at("mysql"), true],
    [refusal("tlsUntrusted"), at("sqlserver"), true],
    [refusal("unknown"), at("sqlserver"), true],
    // A certificate came: the server offers TLS. No host: there is nothing to probe.
    [refusal("tlsUntrusted", { certificate: { names: [] } }), at("postgresql"), false],
    [refusal("tlsUntrusted"), at("postgresql", "  "), false],
    // A SQL Server's own error carries its number; other sources' database errors are theirs.
    [refusal("unknown", { driverCode: "50000" }), at("sqlserver"), false],
    [refusal("unknown"), at("postgresql"), false],
    [refusal("unreachable"), at("sqlserver"), false],
    [refusal("authFailed"), at("postgresql"), false],
    [new Error("tlsUntrusted"), at("postgresql"), false],
  ];
  for (const [error, connection, asked] of cases) {
    assert.equal(mayLackTls(error, connection), asked, `${error.code} ${JSON.stringify(connection)} ${error.driverCode ?? ""}`);
  }
});
