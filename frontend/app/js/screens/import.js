// The screen "Import": rows of a source database read into a dataset of a library on this
// computer. The person picks a library and one of its saved connections, then an object or an
// approved text, its columns and filters, and where the rows go; "Preview" shows the first rows
// without storing anything, and "Import" reports its progress, its outcome and the dataset's run
// record.

import { connectApi, kComputerOwner } from "../api.js";
import { chosenOwner, closedLibrary, closedLibraryNotice, libraryOptions } from "../library_choice.js";
import { channel, invoke } from "../ipc.js";
import { hashOf } from "../router.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { arrayRows, makeTable } from "../ui/table.js";
import {
  connectionOf,
  countText,
  importJob,
  kFilterOperators,
  kReloadRules,
  progressLine,
  queryOf,
} from "./import_job.js";

/// How many rows a preview reads.
const kPreviewRows = 200;

const option = ([value, label]) => ({ value, label });

function facts(id, pairs) {
  return el("dl", { class: "import-facts", id }, pairs.map(([term, value, key]) => [
    el("dt", {}, term),
    el("dd", { dataset: { fact: key } }, value),
  ]));
}

function radio(name, value, text, checked, onChange) {
  return el("label", { class: "choice" },
    el("input", { type: "radio", name, value, checked, on: { change: onChange } }), text);
}

function setOptions(select, options) {
  const kept = select.value;
  fill(select, options.map(({ value, label }) => el("option", { value: String(value) }, label)));
  if (options.some((o) => String(o.value) === kept)) select.value = kept;
}

// This computer's date, as a date field holds it.
function today() {
  const now = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

function fieldChanges(changes) {
  const parts = [
    changes.added.length ? `added ${changes.added.join(", ")}` : null,
    changes.removed.length ? `removed ${changes.removed.join(", ")}` : null,
    changes.changed.length ? `changed ${changes.changed.join(", ")}` : null,
  ].filter((part) => part !== null);
  return parts.length ? parts.join("; ") : "none";
}

class ImportScreen {
  constructor(root, signal) {
    this.root = root;
    this.signal = signal;
    this.connections = [];
    this.described = new Map();
    this.describedObject = null;
    this.describedColumns = null;
    this.filters = [];
    this.runs = 0;
    this.libraryAsks = 0;
    this.progressChannel = null;
    signal?.addEventListener("abort", () => this.progressChannel?.close());
  }

  async start() {
    this.api = await connectApi();
    this.build();
    await this.loadLibraries();
  }

  build() {
    this.message = makeMessage();
    this.message.element.id = "import-message";
    this.library = field({ name: "library", label: "Library", type: "select" });
    this.library.control.addEventListener("change", () => this.loadLibrary());
    this.connection = field({ name: "connection", label: "Connection", type: "select" });
    this.connection.control.addEventListener("change", () => this.loadTexts());
    this.noConnection = el("p", { class: "note", id: "import-no-connection", hidden: true },
      "This library has no saved connection yet: ", el("a", { href: "#/connections" }, "save one on the Connections screen"), ".");
    this.closedArea = el("div", { id: "import-library-closed" });

    const show = () => this.showChoices();
    this.sourceChoice = el("div", { class: "import-choices" },
      radio("import-source", "object", "A table or view", true, show),
      radio("import-source", "text", "An approved text", false, show));
    this.object = field({ name: "object", label: "Object", placeholder: "public.sales", autocomplete: "off" });
    this.objectType = field({ name: "objectType", label: "Kind", type: "select",
      options: [option(["table", "Table"]), option(["view", "View"]), option(["procedure", "Procedure"])] });
    const describe = el("button", { type: "button", id: "import-describe", on: { click: () => this.describeObject() } },
      "Describe");
    this.text = field({ name: "text", label: "Approved text", type: "select" });
    this.text.control.addEventListener("change", () => this.showParameters());
    this.parameterFields = el("div", { class: "import-row", id: "import-parameters" });
    this.parameters = [];
    this.columns = field({ name: "columns", label: "Columns", placeholder: "all columns", autocomplete: "off" });
    // Columns a description filled in belong to that object; those typed stay.
    const objectChanged = () => {
      if (this.columns.read() === this.describedColumns) this.columns.write("");
    };
    this.object.control.addEventListener("input", objectChanged);
    this.objectType.control.addEventListener("change", objectChanged);
    this.filterRows = el("div", { id: "import-filters" });
    const addFilter = el("button", { type: "button", id: "import-add-filter", on: { click: () => this.addFilter() } },
      "Add filter");

    this.targetChoice = el("div", { class: "import-choices" },
      radio("import-target", "new", "A new dataset", true, show),
      radio("import-target", "existing", "An existing dataset", false, show));
    this.name = field({ name: "name", label: "Dataset name", autocomplete: "off" });
    this.dataset = field({ name: "dataset", label: "Dataset", type: "select" });
    this.reload = field({ name: "reload", label: "Reload", type: "select", options: kReloadRules.map(option) });
    this.reload.control.addEventListener("change", show);
    this.keys = field({ name: "keys", label: "Key columns", placeholder: "id", autocomplete: "off" });
    this.snapshotDate = field({ name: "fill", label: "Snapshot date", type: "date", value: today() });
    // Rows kept from before the dataset took snapshots need a date of their own.
    this.keptDate = field({ name: "existingFill", label: "Date of the rows kept", type: "date" });

    this.previewButton = el("button", { type: "button", id: "import-preview", on: { click: () => this.preview() } },
      "Preview");
    this.runButton = el("button", { type: "submit", id: "import-run" }, "Import");

    this.objectFields = el("div", { class: "import-row" }, this.object.element, this.objectType.element, describe);
    this.textFields = el("div", {}, el("div", { class: "import-row" }, this.text.element), this.parameterFields);
    this.newFields = el("div", { class: "import-row" }, this.name.element);
    this.existingFields = el("div", { class: "import-row" }, this.dataset.element, this.reload.element, this.keys.element,
      this.snapshotDate.element, this.keptDate.element);

    this.progress = el("ol", { id: "import-progress", class: "import-progress", "aria-label": "Progress" });
    this.outcome = el("section", { id: "import-outcome" });
    this.record = el("section", { id: "import-record" });
    this.previewArea = el("section", { id: "import-preview-area" });

    const form = el("form", { class: "form import-form", on: { submit: (event) => {
      event.preventDefault();
      this.run();
    } } },
    el("fieldset", {}, el("legend", {}, "Connection"),
      el("div", { class: "import-row" }, this.library.element, this.connection.element), this.noConnection, this.closedArea),
    el("fieldset", {}, el("legend", {}, "Read"), this.sourceChoice, this.objectFields, this.textFields,
      this.columns.element,
      el("div", { class: "import-filters" }, el("span", { class: "field-label" }, "Filters"), this.filterRows, addFilter)),
    el("fieldset", {}, el("legend", {}, "Target"), this.targetChoice, this.newFields, this.existingFields),
    el("div", { class: "form-actions" }, this.previewButton, this.runButton));

    fill(this.root, form, this.message.element, this.progress, this.outcome, this.record, this.previewArea);
    this.showChoices();
  }

  choice(name) {
    return this.root.querySelector(`input[name="${name}"]:checked`)?.value;
  }

  showChoices() {
    const text = this.choice("import-source") === "text";
    this.objectFields.hidden = text;
    this.textFields.hidden = !text;
    const existing = this.choice("import-target") === "existing";
    this.newFields.hidden = existing;
    this.existingFields.hidden = !existing;
    this.keys.element.hidden = this.reload.read() !== "incremental";
    this.snapshotDate.element.hidden = this.reload.read() !== "snapshot";
    this.keptDate.element.hidden = this.reload.read() !== "snapshot";
  }

  // Runs `work`, showing its failure on the message line (cleared first unless `keep`); gives its
  // result or undefined.
  async attempt(work, keep = false) {
    if (!keep) this.message.clear();
    try {
      return await work();
    } catch (failure) {
      if (!this.signal?.aborted) this.message.error(failure);
      return undefined;
    }
  }

  // The library chosen stays chosen; the first time, the one every library's screen starts with.
  async loadLibraries() {
    await this.attempt(async () => {
      this.libraries = await invoke("library_list");
      const kept = this.library.control.value;
      const owner = kept !== "" ? kept : chosenOwner({ query: new URLSearchParams() }, this.libraries);
      setOptions(this.library.control, libraryOptions(owner, this.libraries));
      this.library.control.value = owner;
    });
    await this.loadLibrary();
  }

  tenant() {
    return this.library.read();
  }

  // The chosen library's connections and datasets; an answer for a library chosen before the
  // last is passed over, and a failure leaves none of the other library's to choose.
  async loadLibrary() {
    const asked = ++this.libraryAsks;
    this.connections = [];
    const closed = closedLibrary(this.tenant(), this.libraries ?? []);
    fill(this.closedArea, closed === null ? null : closedLibraryNotice(closed, "connections and datasets", () => this.loadLibraries()));
    const loaded = closed === null && await this.attempt(async () => {
      const owner = this.tenant();
      const [connections, datasets] = await Promise.all([
        this.api.get("/desktop/connections", { owner }),
        this.api.get("/datasets", { owner }),
      ]);
      if (asked !== this.libraryAsks) return;
      this.connections = connections;
      this.noConnection.hidden = connections.length > 0;
      setOptions(this.connection.control, connections.map((c) => ({ value: c.connectionId, label: c.name })));
      setOptions(this.dataset.control, datasets.map((d) => ({ value: d.datasetId, label: d.name })));
      return true;
    });
    if (asked !== this.libraryAsks) return;
    if (!loaded) {
      this.noConnection.hidden = true;
      setOptions(this.connection.control, []);
      setOptions(this.dataset.control, []);
    }
    await this.loadTexts();
  }

  selected() {
    const connection = this.connections.find((c) => c.connectionId === this.connection.read());
    if (!connection) this.message.error("Choose a connection first; the Connections screen saves one.");
    return connection;
  }

  // The texts that may run here: kept on this computer, reads, and approved at their current hash.
  async loadTexts() {
    const connection = this.connections.find((c) => c.connectionId === this.connection.read());
    if (!connection) {
      this.texts = [];
      setOptions(this.text.control, []);
      this.showParameters();
      return;
    }
    await this.attempt(async () => {
      // A connection of this computer's own library is named by its id alone.
      const owner = this.tenant();
      const state = await invoke("connection_writeback_status", owner === kComputerOwner
        ? { connectionId: connection.connectionId }
        : { workspaceId: Number(owner), connectionId: connection.connectionId });
      const approved = new Set(state.approvedTexts.map((t) => `${t.queryTextId}:${t.textHash}`));
      this.texts = state.texts.filter((t) => t.kind === "read" && approved.has(`${t.id}:${t.textHash}`));
      setOptions(this.text.control, this.texts.map((t) => ({ value: t.id, label: t.name })));
    });
    this.showParameters();
  }

  // A field for each parameter the chosen text declares; one left empty takes the text's default.
  showParameters() {
    const text = (this.texts ?? []).find((t) => String(t.id) === this.text.read());
    this.parameters = (text?.parameters ?? []).map((parameter) => ({
      parameter,
      field: field({
        name: `parameter-${parameter.name}`,
        label: parameter.required ? `${parameter.name} (required)` : parameter.name,
        placeholder: parameter.default === undefined || parameter.default === null
          ? (parameter.list ? "values, separated by commas" : parameter.type)
          : String(parameter.default),
        autocomplete: "off",
      }),
    }));
    fill(this.parameterFields, this.parameters.map((p) => p.field.element));
  }

  // The object's columns, which fill the columns field and give each filter its column's type.
  async describe(connection) {
    const object = { name: this.object.read().trim(), type: this.objectType.read() };
    const description = await invoke("connection_describe", { connection: connectionOf(connection), object });
    this.described = new Map(description.columns.map((c) => [c.name, c]));
    this.describedObject = `${object.type}:${object.name}`;
    this.describedColumns = description.columns.map((c) => c.name).join(", ");
    this.columns.write(this.describedColumns);
  }

  async describeObject() {
    const connection = this.selected();
    if (connection) await this.attempt(() => this.describe(connection));
  }

  // An object's read names its columns: left empty, they are all the object has. Its filters take
  // their types from the object's description, asked once per object.
  async readyToRead(connection) {
    if (this.choice("import-source") !== "object") return true;
    const object = `${this.objectType.read()}:${this.object.read().trim()}`;
    const needed = this.columns.read().trim() === "" || (this.filters.length > 0 && this.describedObject !== object);
    if (!needed) return true;
    const kept = this.columns.read();
    const described = await this.attempt(async () => {
      await this.describe(connection);
      return true;
    });
    if (described && kept.trim() !== "") this.columns.write(kept);
    return described === true;
  }

  addFilter() {
    const column = el("input", { class: "filter-column", "aria-label": "Filter column", placeholder: "column", autocomplete: "off" });
    const operator = el("select", { class: "filter-operator", "aria-label": "Filter operator" },
      kFilterOperators.map(([value, label]) => el("option", { value }, label)));
    const value = el("input", { class: "filter-value", "aria-label": "Filter value", placeholder: "value", autocomplete: "off" });
    const row = el("div", { class: "import-row import-filter" }, column, operator, value);
    const filter = { column, operator, value };
    row.append(el("button", { type: "button", class: "filter-remove", on: { click: () => {
      this.filters = this.filters.filter((f) => f !== filter);
      row.remove();
    } } }, "Remove"));
    operator.addEventListener("change", () => {
      value.hidden = operator.value === "isBlank";
    });
    this.filters.push(filter);
    this.filterRows.append(row);
    column.focus();
  }

  form() {
    const text = this.text.control.selectedOptions[0];
    return {
      tenant: this.tenant(),
      source: this.choice("import-source"),
      object: this.object.read(),
      objectType: this.objectType.read(),
      textId: this.text.read(),
      textName: text ? text.textContent : "",
      columns: this.columns.read(),
      filters: this.filters.map((f) => ({
        column: f.column.value,
        operator: f.operator.value,
        value: f.value.value,
        kind: this.described.get(f.column.value.trim())?.kind,
      })),
      parameters: this.parameters.map(({ parameter, field: typed }) => ({
        name: parameter.name,
        type: parameter.type,
        list: parameter.list === true,
        value: typed.read(),
      })),
      target: this.choice("import-target"),
      name: this.name.read(),
      datasetId: this.dataset.read(),
      reload: this.reload.read(),
      keys: this.keys.read(),
      fill: this.snapshotDate.read(),
      existingFill: this.keptDate.read(),
    };
  }

  async preview() {
    const connection = this.selected();
    if (!connection || !(await this.readyToRead(connection))) return;
    fill(this.previewArea, el("p", { class: "note" }, "Reading the first rows…"));
    this.previewButton.disabled = true;
    const preview = await this.attempt(() => invoke("import_preview", {
      connection: connectionOf(connection),
      query: queryOf(this.form()),
      rows: kPreviewRows,
    }));
    this.previewButton.disabled = false;
    if (!preview) {
      fill(this.previewArea);
      return;
    }
    const table = makeTable({
      columns: preview.columns.map((c) => ({ key: c.name, label: `${c.name} (${c.dataType})` })),
      source: arrayRows(preview.rows),
      height: "260px",
      label: "Preview",
    });
    table.element.id = "import-preview-table";
    fill(this.previewArea,
      el("h2", {}, "Preview"),
      el("p", { class: "note", id: "import-preview-count" },
        `${countText(preview.rows.length)} rows of ${countText(preview.columns.length)} columns`),
      table.element);
    this.previewArea.scrollIntoView({ block: "nearest" });
  }

  async run() {
    const connection = this.selected();
    if (!connection || !(await this.readyToRead(connection))) return;
    const form = this.form();
    const job = importJob(connection, form);
    const run = ++this.runs;
    // A run's last messages may come after its answer, since they travel apart from it: its
    // channel stays open until the next run.
    this.progressChannel?.close();
    fill(this.progress);
    fill(this.outcome);
    fill(this.record);
    this.progressChannel = channel((message) => {
      if (run === this.runs) this.progress.append(el("li", {}, progressLine(message)));
    });
    this.runButton.disabled = true;
    this.progress.scrollIntoView({ block: "nearest" });
    const outcome = await this.attempt(() => invoke("import_run", { job, onProgress: this.progressChannel }));
    this.runButton.disabled = false;
    if (run !== this.runs || this.signal?.aborted) return;
    if (!outcome) {
      // A failed read of an existing dataset is on its record too; the failure stays in view.
      if (form.target === "existing") await this.showRecord(form.tenant, form.datasetId, true);
      return;
    }
    fill(this.outcome, el("h2", {}, "Imported"), facts("import-outcome-facts", [
      ["Dataset", outcome.datasetName, "dataset"],
      ["Rows", countText(outcome.rows), "rows"],
      ["Mode", outcome.mode, "mode"],
      ["Field changes", fieldChanges(outcome.schemaChanges), "changes"],
      ["Dropped values", countText(outcome.droppedValues), "dropped"],
    ]), el("p", {}, el("a", {
      id: "import-open-dataset",
      href: hashOf(`/datasets/${encodeURIComponent(String(outcome.datasetId))}`, { owner: String(form.tenant) }),
    }, "Open the dataset")));
    await this.showRecord(form.tenant, outcome.datasetId);
    this.record.scrollIntoView({ block: "nearest" });
    if (form.target === "new") await this.loadLibrary();
  }

  // The dataset's refresh state and its last runs, as the local API keeps them.
  async showRecord(owner, datasetId, keep = false) {
    await this.attempt(async () => {
      const [state, runs] = await Promise.all([
        this.api.get(`/datasets/${encodeURIComponent(datasetId)}/refresh`, { owner }),
        this.api.get("/runs", { owner, query: { dataset: String(datasetId) } }),
      ]);
      fill(this.record, el("h2", {}, "Run record"),
        facts("import-record-facts", [
          ["Refresh state", state.lastStatus, "status"],
          ["Last run", state.lastRunAt ?? "never", "lastRun"],
          ["Rows", countText(state.lastRows ?? 0), "rows"],
          ["Message", state.lastMessage, "message"],
        ]),
        el("ol", { class: "import-runs", id: "import-runs", "aria-label": "Runs" }, runs.map((entry) => {
          const rows = entry.rowCount === null || entry.rowCount === undefined ? "" : `, ${countText(entry.rowCount)} rows`;
          return el("li", {}, `${entry.startedAt}: ${entry.outcome}${rows}: ${entry.message}`);
        })));
    }, keep);
  }
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export async function render(root, route = {}) {
  await new ImportScreen(root, route.signal).start();
}
