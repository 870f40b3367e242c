// The screen "Connections": a library's source connection records ("#/connections?owner="), and
// one record's form ("#/connections/{id}?owner=") with its password, its test, the certificate
// its server shows and a browser of what the account can read there.

import { connectApi } from "../api.js";
import { chosenOwner, closedLibrary, closedLibraryNotice, libraryOptions, openLibraries } from "../library_choice.js";
import { invoke } from "../ipc.js";
import { hashOf } from "../router.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { certificateCard, databaseList, descriptionPanel, mayLackTls, noTlsFailure, objectTable, testFindings } from "./connection_panels.js";
import { formProblem, formValues, kConnectionIdRule, kSourceTypes, recordFromForm, storedMembers } from "./connection_record.js";

const kPath = "/desktop/connections";
const kTypeLabels = new Map(kSourceTypes);

// A sentence to show on the next record drawn: a new record's save moves to the record's address.
let carriedNotice = null;

const recordHash = (owner, id) => hashOf(`/connections/${encodeURIComponent(id)}`, { owner });
const listHash = (owner) => hashOf("/connections", { owner });
// The form of a record not yet saved has an address of its own, so "All connections" leads away.
const newHash = (owner) => hashOf("/connections", { owner, new: "1" });

/// Draws the screen for `route` ({path, params, query, signal}) into `root`: the library is the
/// route's "owner", else chosen as on every library's screen (library_choice.js).
export async function render(root, route) {
  const api = await connectApi();
  const libraries = await openLibraries();
  if (route.signal.aborted) return;
  const owner = chosenOwner(route, libraries);
  const closed = closedLibrary(owner, libraries);
  if (closed !== null) {
    fill(root, el("div", { class: "toolbar" }, libraryField(owner, libraries).element), closedLibraryNotice(closed, "connections"));
    return;
  }
  if (route.params.id !== undefined) await drawStored(root, api, owner, route.params.id, route.signal);
  else if (route.query.get("new") === "1") await drawRecord(root, api, owner, null, route.signal);
  else await drawList(root, api, owner, libraries, route.signal);
}

// The Library choice, whose change shows the chosen library's connections.
function libraryField(owner, libraries) {
  const library = field({ name: "owner", label: "Library", type: "select", options: libraryOptions(owner, libraries) });
  library.write(owner);
  library.control.addEventListener("change", () => {
    window.location.hash = listHash(library.read());
  });
  return library;
}

async function drawList(root, api, owner, libraries, signal) {
  const message = makeMessage();
  const library = libraryField(owner, libraries);
  const body = el("tbody");
  const add = el("button", { type: "button", dataset: { action: "new" } }, "New connection");
  add.addEventListener("click", () => {
    window.location.hash = newHash(owner);
  });
  root.append(
    el("div", { class: "toolbar" }, library.element, add),
    message.element,
    el("table", { class: "grid", dataset: { part: "connections" } },
      el("thead", {}, el("tr", {}, ["Name", "Id", "Type", "Server", "Database"].map((h) => el("th", {}, h)))),
      body));
  let records;
  try {
    records = await api.get(kPath, { owner, signal });
  } catch (error) {
    message.error(error);
    return;
  }
  if (signal.aborted) return;
  if (records.length === 0) body.append(el("tr", {}, el("td", { colspan: "5" }, "No connections in this library yet.")));
  for (const record of records) {
    const server = record.host ? `${record.host}${record.port ? ":" + record.port : ""}` : "";
    body.append(el("tr", { dataset: { connection: record.connectionId } },
      el("td", {}, el("a", { href: recordHash(owner, record.connectionId) }, record.name)),
      el("td", {}, record.connectionId), el("td", {}, kTypeLabels.get(record.sourceType) ?? record.sourceType),
      el("td", {}, server),
      el("td", {}, record.database ?? "")));
  }
}

async function drawStored(root, api, owner, id, signal) {
  const message = makeMessage();
  let records;
  try {
    records = await api.get(kPath, { owner, signal });
  } catch (error) {
    root.append(message.element);
    message.error(error);
    return;
  }
  if (signal.aborted) return;
  const record = records.find((r) => r.connectionId === id);
  if (record) {
    await drawRecord(root, api, owner, record, signal);
    return;
  }
  root.append(el("p", { dataset: { part: "missing" } }, `This library holds no connection ${id}.`),
    el("a", { href: listHash(owner) }, "All connections"));
}

// The record's fields, filled from `values`: the id is fixed once the record is stored.
function recordFields(stored, values) {
  const sourceTypes = kSourceTypes.map(([value, label]) => ({ value, label }));
  const credentials = [
    { value: "password", label: "User and password" },
    { value: "integrated", label: "This computer's account" },
    { value: "none", label: "No sign-in" },
  ];
  const layouts = [
    { name: "connectionId", label: "Id" },
    { name: "name", label: "Name" },
    { name: "sourceType", label: "Type", type: "select", options: sourceTypes },
    { name: "host", label: "Server" },
    { name: "port", label: "Port", placeholder: "the type's standard port" },
    { name: "database", label: "Database" },
    { name: "credentialKind", label: "Sign-in", type: "select", options: credentials },
    { name: "user", label: "User" },
    { name: "pinnedThumbprint", label: "Pinned certificate (SHA-256 thumbprint)" },
  ];
  const fields = Object.fromEntries(layouts.map((layout) => {
    const made = field({ ...layout, value: values[layout.name], autocomplete: "off" });
    return [layout.name, made];
  }));
  fields.connectionId.control.readOnly = stored !== null;
  fields.pinnedThumbprint.element.classList.add("wide");
  return fields;
}

// The Browse buttons: the databases, the objects and a named object of the connection the form
// describes now, each drawn under the buttons, a failure on the message line.
function browseControls({ buttons, browsed, described, findName, message, act, current }) {
  // Shows in `target` what `ask` answers, drawn by `draw`, or the failure on the message line.
  async function browse(target, ask, draw) {
    fill(target);
    try {
      target.append(draw(await ask()));
    } catch (error) {
      message.error(error);
    }
  }
  const connection = () => ({ connection: current() });
  const describe = (object) => browse(described, () => invoke("connection_describe",
    { ...connection(), object: { name: object.name, type: object.type } }), descriptionPanel);
  act(buttons.databases, () => browse(browsed, () => invoke("connection_databases", connection()), databaseList));
  act(buttons.objects, () => browse(browsed, () => invoke("connection_objects", connection()),
    (objects) => objectTable(objects, describe)));
  act(buttons.find, () => browse(described,
    () => invoke("connection_resolve", { ...connection(), name: findName.read() }), descriptionPanel));
}

// The form's elements drawn into `root`: the fields, the password with what the computer keeps,
// the buttons, and where their findings and the browsing go.
function recordView(root, owner, stored, fields, password) {
  const secretState = el("span", { dataset: { field: "secret" } });

  const message = makeMessage();
  const results = el("div", { dataset: { part: "results" } });
  const browsed = el("div", { dataset: { part: "browsed" } });
  const described = el("div", { dataset: { part: "described" } });
  const findName = field({ name: "find", label: "Object name", placeholder: "schema.table, or a table's name" });

  const button = (label, action) => el("button", { type: "button", dataset: { action } }, label);
  const buttons = {
    save: button("Save", "save"),
    remove: button("Delete", "delete"),
    test: button("Test", "test"),
    certificate: button("Show certificate", "certificate"),
    forget: button("Forget the password", "forget"),
    databases: button("Databases", "databases"),
    objects: button("Objects", "objects"),
    find: button("Find", "find"),
  };

  const title = el("h2", {}, stored ? stored.name : "New connection");
  const form = el("form", { class: "form record", dataset: { part: "record" }, autocomplete: "off" },
    Object.values(fields).map((f) => f.element), password.element,
    el("div", { class: "secret-state" }, secretState, buttons.forget));
  // Enter in a field saves nothing by itself: only the buttons act.
  form.addEventListener("submit", (event) => event.preventDefault());
  root.append(title, el("a", { href: listHash(owner) }, "All connections"), form,
    el("div", { class: "toolbar" }, buttons.save, buttons.remove, buttons.test, buttons.certificate),
    message.element, results,
    el("h2", {}, "Browse"),
    el("div", { class: "toolbar" }, buttons.databases, buttons.objects, findName.element, buttons.find),
    browsed, described);
  return { secretState, message, results, browsed, described, findName, buttons, title };
}

async function showSecret(rec) {
  const { buttons, secretState, message } = rec.view;
  buttons.forget.hidden = true;
  delete secretState.dataset.has;
  secretState.textContent = "";
  if (!kConnectionIdRule.test(rec.idOf())) return;
  try {
    const has = await invoke("secret_has", { connectionId: rec.idOf() });
    secretState.textContent = has ? "A password is saved for this connection on this computer."
      : "No password is saved for this connection on this computer.";
    secretState.dataset.has = String(has);
    buttons.forget.hidden = !has;
  } catch (error) {
    message.error(error);
  }
}

// The typed password goes to the credential store and leaves the page: the field is emptied as
// the call is made, whatever it answers. Gives whether nothing failed.
async function sendPassword(rec) {
  const typed = rec.password.read();
  if (typed === "") return true;
  rec.password.write("");
  try {
    await invoke("secret_set", { connectionId: rec.idOf(), password: typed });
    return true;
  } catch (error) {
    rec.view.message.error(error);
    return false;
  } finally {
    await showSecret(rec);
  }
}

// Saves the form over the record read, at the tag read; gives whether it was saved.
async function saveRecord(rec, notice) {
  const { api, owner, signal, fields } = rec;
  const { message } = rec.view;
  const problem = formProblem(rec.read());
  if (problem !== null) {
    message.error(problem);
    return false;
  }
  const record = rec.current();
  const path = `${kPath}/${encodeURIComponent(record.connectionId)}`;
  const headers = rec.base?.etag ? { "if-match": `"${rec.base.etag}"` } : {};
  try {
    const saved = await api.call("PUT", path, { owner, headers, body: record, signal });
    let tag = (saved.headers.get("etag") ?? "").replace(/^"|"$/g, "");
    // Without the header the listing's tag is the one the next save must name.
    if (tag === "") tag = (await api.get(kPath, { owner, signal })).find((r) => r.connectionId === record.connectionId)?.etag ?? "";
    rec.base = { ...storedMembers(saved.value), etag: tag };
  } catch (error) {
    message.error(error);
    return false;
  }
  if (!(await sendPassword(rec))) return false;
  if (rec.stored === null) {
    carriedNotice = notice;
    window.location.hash = recordHash(owner, record.connectionId);
    return true;
  }
  rec.view.title.textContent = rec.base.name;
  fields.pinnedThumbprint.write(formValues(rec.base).pinnedThumbprint);
  message.success(notice);
  return true;
}

async function pin(rec, certificate) {
  rec.fields.pinnedThumbprint.write(certificate.sha256Thumbprint);
  if (rec.base === null) {
    rec.view.message.success("The certificate is pinned in the form; Save keeps it with the connection.");
    return;
  }
  if (await saveRecord(rec, "Pinned this certificate: the connection now trusts this one certificate.")) fill(rec.view.results);
}

function showFailure(rec, error) {
  rec.view.message.error(error);
  if (error?.certificate) rec.view.results.append(certificateCard(error.certificate, (c) => pin(rec, c)));
}

// A test's failure that may have met a server without TLS is shown as the certificate probe's
// finding when the probe finds no TLS there.
async function showTestFailure(rec, error, connection) {
  if (mayLackTls(error, connection)) {
    try {
      await invoke("connection_certificate", { connection });
    } catch (probed) {
      const noTls = noTlsFailure(probed, connection.sourceType);
      if (noTls !== null) {
        rec.view.message.error(noTls);
        return;
      }
    }
  }
  showFailure(rec, error);
}

async function removeRecord(rec) {
  const { api, owner, signal } = rec;
  if (rec.base === null) {
    window.location.hash = listHash(owner);
    return;
  }
  // The saved password stays: it is kept by id, and a record of another library may share it.
  const sure = await confirmDialog(`Delete the connection ${rec.base.name} from this library?`, { confirm: "Delete" });
  if (!sure) return;
  try {
    await api.del(`${kPath}/${encodeURIComponent(rec.base.connectionId)}`, { owner, signal });
    window.location.hash = listHash(owner);
  } catch (error) {
    rec.view.message.error(error);
  }
}

async function forgetPassword(rec) {
  try {
    await invoke("secret_clear", { connectionId: rec.idOf() });
  } catch (error) {
    rec.view.message.error(error);
  }
  await showSecret(rec);
}

async function testRecord(rec) {
  const { api, owner, signal } = rec;
  const { message, results } = rec.view;
  fill(results);
  const problem = formProblem(rec.read());
  if (problem !== null) {
    message.error(problem);
    return;
  }
  // A password is kept by connection id: one typed for a new record must not replace the one
  // a record of that id already keeps here.
  if (rec.base === null && rec.password.read() !== "") {
    let taken;
    try {
      taken = (await api.get(kPath, { owner, signal })).some((r) => r.connectionId === rec.idOf());
    } catch (error) {
      message.error(error);
      return;
    }
    if (taken) {
      message.error(`This library already holds a connection ${rec.idOf()}: open it to test it, or choose another id.`);
      return;
    }
  }
  if (!(await sendPassword(rec))) return;
  const connection = rec.current();
  try {
    results.append(testFindings(await invoke("connection_test", { connection })));
    message.success("The connection works.");
  } catch (error) {
    await showTestFailure(rec, error, connection);
  }
}

async function showCertificate(rec) {
  const { results } = rec.view;
  fill(results);
  const connection = rec.current();
  try {
    results.append(certificateCard(await invoke("connection_certificate", { connection }), (c) => pin(rec, c)));
  } catch (error) {
    showFailure(rec, noTlsFailure(error, connection.sourceType) ?? error);
  }
}

/// The form of `stored` (a listed record with its "etag"), or of a new record when it is null;
/// `signal` ends its requests to the local API once the screen is left.
async function drawRecord(root, api, owner, stored, signal) {
  const fields = recordFields(stored, formValues(stored));
  const password = field({ name: "password", label: "Password", type: "password", autocomplete: "new-password" });
  const view = recordView(root, owner, stored, fields, password);
  const { message, buttons } = view;
  if (carriedNotice !== null) message.success(carriedNotice);
  carriedNotice = null;

  const read = () => Object.fromEntries(Object.entries(fields).map(([name, f]) => [name, f.read()]));
  const rec = {
    api, owner, signal, stored, fields, password, view, read,
    // The record as last read or saved, with its tag: what a save writes over and names.
    base: stored,
    current: () => recordFromForm(rec.base, read(), owner),
    idOf: () => fields.connectionId.read(),
  };

  // Runs `work` for the button `control`, which waits disabled until it is done.
  const act = (control, work) => control.addEventListener("click", async () => {
    control.disabled = true;
    message.clear();
    try {
      await work();
    } finally {
      control.disabled = false;
    }
  });

  act(buttons.save, () => saveRecord(rec, "Saved."));
  act(buttons.remove, () => removeRecord(rec));
  act(buttons.forget, () => forgetPassword(rec));
  act(buttons.test, () => testRecord(rec));
  act(buttons.certificate, () => showCertificate(rec));

  const { browsed, described, findName } = view;
  browseControls({ buttons, browsed, described, findName, message, act, current: rec.current });
  fields.connectionId.control.addEventListener("change", () => showSecret(rec));
  await showSecret(rec);
}
