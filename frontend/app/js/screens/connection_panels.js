// The parts of the connection screen that show what a command answered: a test's findings, the
// certificate a server presents, a list of databases or objects, and an object's description.
// Every text from a server or a record goes in through textContent or an attribute.

import { CommandError } from "../errors.js";
import { el } from "../ui/dom.js";
import { arrayRows, makeTable } from "../ui/table.js";

/** What a successful `connection_test` found: the account, the databases, the object count. */
export function testFindings(result) {
  const databases = result.databases.length === 0 ? "none listed" : result.databases.join(", ");
  return el("dl", { class: "card findings", "data-part": "test-result" },
    el("dt", {}, "Signed in as"),
    el("dd", { "data-field": "identity" }, result.identity === "" ? "(not given)" : result.identity),
    el("dt", {}, "Databases"),
    el("dd", { "data-field": "databases" }, databases),
    el("dt", {}, "Objects this account can read"),
    el("dd", { "data-field": "objects" }, String(result.objects)));
}

// An IP address among a certificate's names, as the shell's record writes it: its bytes in
// decimal between brackets ("[127, 0, 0, 1]").
const kAddressBytes = /^\[(\d{1,3}(?:, \d{1,3})*)\]$/;

/** Name `name` of a certificate's "names" as a person reads it: an IP address that the record
 * holds as its bytes ("[127, 0, 0, 1]") in its usual text (127.0.0.1; an IPv6 address in the
 * short form of RFC 5952, 2001:db8::1, an IPv4-mapped one as ::ffff:192.0.2.1); a DNS name, and
 * anything else, as it is. */
export function certificateNameText(name) {
  const match = kAddressBytes.exec(name);
  if (match === null) return name;
  const bytes = match[1].split(", ").map(Number);
  if (bytes.some((b) => b > 255)) return name;
  if (bytes.length === 4) return bytes.join(".");
  return bytes.length === 16 ? ipv6Text(bytes) : name;
}

function ipv6Text(bytes) {
  const groups = Array.from({ length: 8 }, (_, i) => bytes[2 * i] * 256 + bytes[2 * i + 1]);
  if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) return `::ffff:${bytes.slice(12).join(".")}`;
  // The longest run of two or more zero groups, the first of equally long ones, becomes "::".
  let start = -1;
  let length = 1;
  for (let i = 0; i < 8;) {
    let end = i;
    while (end < 8 && groups[end] === 0) end += 1;
    if (end - i > length) [start, length] = [i, end - i];
    i = Math.max(end, i + 1);
  }
  const hex = groups.map((g) => g.toString(16));
  if (start < 0) return hex.join(":");
  return `${hex.slice(0, start).join(":")}::${hex.slice(start + length).join(":")}`;
}

/** The card of certificate `certificate` (the shell's form of it), with "Pin this certificate"
 * calling `onPin` when given. */
export function certificateCard(certificate, onPin) {
  const names = certificate.names.length === 0 ? "none" : certificate.names.map(certificateNameText).join(", ");
  const card = el("section", { class: "card certificate", "data-part": "certificate" },
    el("h3", {}, "The server's certificate"),
    el("p", {}, "This computer does not trust the certificate the server showed. Compare its thumbprint "
      + "with the one the server's administrator gives you before you pin it."),
    el("dl", {},
      el("dt", {}, "Subject"), el("dd", { "data-field": "subject" }, certificate.subject),
      el("dt", {}, "Issuer"), el("dd", { "data-field": "issuer" }, certificate.issuer),
      el("dt", {}, "SHA-256 thumbprint"),
      el("dd", { "data-field": "thumbprint" }, el("code", {}, certificate.sha256Thumbprint)),
      el("dt", {}, "Valid"),
      el("dd", { "data-field": "validity" }, `from ${certificate.notBefore} to ${certificate.notAfter}`),
      el("dt", {}, "Names"), el("dd", { "data-field": "names" }, names),
      el("dt", {}, "Self-signed"), el("dd", { "data-field": "selfSigned" }, certificate.selfSigned ? "yes" : "no")));
  if (onPin) {
    const pin = el("button", { type: "button", "data-action": "pin" }, "Pin this certificate");
    pin.addEventListener("click", () => onPin(certificate));
    card.append(pin);
  }
  return card;
}

/** Whether connection test failure `error` of connection `connection` may be that of a server
 * offering no TLS at all, which the test cannot tell from other failures: a PostgreSQL or MySQL
 * refused as untrusted without a certificate, or a SQL Server whose refusal of the encryption
 * level the client reports as a database error without a code. The certificate probe tells. */
export function mayLackTls(error, connection) {
  if (!(error instanceof CommandError) || error.certificate || connection.host.trim() === "") return false;
  if (error.code === "tlsUntrusted") return true;
  return connection.sourceType === "sqlserver" && error.code === "unknown" && !error.driverCode;
}

// What the certificate probe says of a server that offers no TLS at all: a PostgreSQL that
// answers its TLS request with "N", a MySQL whose greeting lacks the flag, a SQL Server without
// encryption.
const kNoTlsSentences = new Set(["The server does not offer TLS.", "The server does not support encryption."]);

// How each source type's server is given TLS.
const kTurnOnTls = new Map([
  ["postgresql", "set ssl = on in its postgresql.conf, with the server's certificate and key (ssl_cert_file, ssl_key_file)"],
  ["mysql", "give it a certificate and key (ssl_cert, ssl_key) in its configuration"],
  ["sqlserver", "give the instance a certificate for encryption"],
]);

/** The failure to show for a connection of source type `sourceType` whose certificate probe
 * refused with `probed`, when that refusal says the server offers no TLS: the probe's sentence,
 * that this program encrypts every connection to a database, and what to do at the server.
 * Null for any other outcome of the probe. */
export function noTlsFailure(probed, sourceType) {
  if (!(probed instanceof CommandError) || probed.code !== "tlsUntrusted" || !kNoTlsSentences.has(probed.message)) return null;
  const how = kTurnOnTls.has(sourceType) ? ` (${kTurnOnTls.get(sourceType)})` : "";
  return new CommandError("tlsUntrusted", `${probed.message} This program always encrypts its connections to a database `
    + `and never signs in without TLS: turn TLS on at the server${how}, then test again.`, { status: probed.status });
}

/** The list of database names `databases`. */
export function databaseList(databases) {
  if (databases.length === 0) return el("p", { "data-part": "databases" }, "The server listed no databases.");
  return el("ul", { "data-part": "databases" }, ...databases.map((name) => el("li", {}, name)));
}

/** The objects `objects` ({name, type}) in a table of virtual rows, since a server may show
 * thousands; each row's "Describe" calls `onDescribe` with its object. */
export function objectTable(objects, onDescribe) {
  if (objects.length === 0) return el("p", { "data-part": "objects" }, "This account can read no objects here.");
  const describe = (object) => el("button", { type: "button", "data-action": "describe", "data-object": object.name,
    on: { click: () => onDescribe(object) } }, "Describe");
  const table = makeTable({
    label: "Objects",
    columns: [
      { key: "name", label: "Object", width: "minmax(12em, 3fr)" },
      { key: "type", label: "Kind", width: "minmax(6em, 1fr)" },
      { key: "describe", label: "", width: "minmax(7em, 1fr)", cell: describe },
    ],
    source: arrayRows(objects),
    height: `${Math.min(objects.length, 10) * 28 + 4}px`,
  });
  table.element.dataset.part = "objects";
  return table.element;
}

/** A column's or parameter's type as the source names it, with its length or precision. */
export function typeText(column) {
  if (column.maxLength !== null && column.maxLength > 0) return `${column.dataType}(${column.maxLength})`;
  if (column.kind === "decimal" && column.precision !== null) {
    return `${column.dataType}(${column.precision},${column.scale ?? 0})`;
  }
  return column.dataType;
}

/** The description of one object: its columns and, for a procedure, its parameters. */
export function descriptionPanel(description) {
  const panel = el("section", { class: "card", "data-part": "description", "data-object": description.name },
    el("h3", {}, `${description.name} (${description.type})`));
  if (description.notSelectableReason) {
    panel.append(el("p", { "data-field": "notSelectable" }, description.notSelectableReason));
  }
  if (description.columns.length > 0) {
    panel.append(el("table", { class: "grid", "data-part": "columns" },
      el("thead", {}, el("tr", {}, el("th", {}, "Column"), el("th", {}, "Type"), el("th", {}, "Nulls"),
        el("th", {}, "Dataset type"))),
      el("tbody", {}, ...description.columns.map((c) => el("tr", { "data-column": c.name },
        el("td", {}, c.name), el("td", { "data-field": "type" }, typeText(c)),
        el("td", {}, c.isNullable ? "allowed" : "not allowed"), el("td", {}, c.tabrixType ?? "not read"))))));
  }
  if (description.parameters.length > 0) {
    panel.append(el("table", { class: "grid", "data-part": "parameters" },
      el("thead", {}, el("tr", {}, el("th", {}, "Parameter"), el("th", {}, "Type"), el("th", {}, "Direction"),
        el("th", {}, "Default"))),
      el("tbody", {}, ...description.parameters.map((p) => el("tr", { "data-parameter": p.name },
        el("td", {}, p.name), el("td", {}, p.isTableValued ? `${typeText(p)} (table)` : typeText(p)),
        el("td", {}, p.isOutput ? "out" : "in"), el("td", {}, p.hasDefault ? "has one" : "none"))))));
  }
  if (description.columns.length === 0 && description.parameters.length === 0) {
    panel.append(el("p", {}, "The source gives no columns for this object."));
  }
  return panel;
}
