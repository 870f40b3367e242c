// The parts of the connection screen that show what a command answered: a test's findings, the
// certificate a server presents, a list of databases or objects, and an object's description.
// Every text from a server or a record goes in through textContent or an attribute.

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

/** The card of certificate `certificate` (the shell's form of it), with "Pin this certificate"
 * calling `onPin` when given. */
export function certificateCard(certificate, onPin) {
  const names = certificate.names.length === 0 ? "none" : certificate.names.join(", ");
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
