// The screen "Approvals": what this computer allows a connection to run and write. For the chosen
// library's connection, `connection_writeback_status` shows the query texts kept here (each with
// its review state and the scanner's findings), the texts approved, the write actions waiting for
// approval and those approved. A text is saved (`connection_text_save`), approved as it is shown
// (`connection_text_approve` with the hash on the page, so a text changed meanwhile is refused),
// its approval taken back or the text deleted. A dataset's write action is reviewed
// (`writeback_action_review`: the statement it runs, its target, whether it is approved) and
// approved with the hash of that review or taken back. The chosen dataset's write-back settings,
// where its actions are defined, are a link away; "?dataset=" and "?action=" choose the action
// to review, as those settings' links name it.

import { kComputerOwner } from "../api.js";
import { invoke } from "../ipc.js";
import { closedLibraryNotice, libraryOptions, startLibraryScreen } from "../library_choice.js";
import { hashOf } from "../router.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { makeForm } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { settingsHash } from "./writeback_settings_model.js";

const kReviewWords = { pendingReview: "Waiting for review", clear: "Clear", approved: "Approved" };

/// The words a person reads for a text's review state.
export function reviewWord(state) {
  return kReviewWords[state] ?? state;
}

/// One finding as a line: "review tautology, line 1: OR 1=1".
export function findingText(finding) {
  const excerpt = finding.excerpt ? `: ${finding.excerpt}` : "";
  return `${finding.severity} ${finding.patternId}, line ${finding.line}${excerpt}`;
}

/// What a write action's target names: "table public.prices through pg".
export function targetText(target) {
  if (!target || typeof target !== "object") return "";
  const through = target.connectionId ? ` through ${target.connectionId}` : target.dataSourceId ? ` through data source ${target.dataSourceId}` : "";
  switch (target.kind) {
    case "table":
    case "procedure":
      return `${target.kind} ${target.object?.name ?? ""}${through}`;
    case "text":
      return `text ${target.queryTextId}${through}`;
    case "replay":
      return `replay ${target.name || target.replayQueryId}`;
    case "qvql":
      return "a query-language statement";
    default:
      return String(target.kind ?? "");
  }
}

function shownTime(text) {
  return typeof text === "string" ? text.replace("T", " ").replace(/\.\d+Z$|Z$/, " UTC") : "";
}

const hashCode = (hash) => el("code", { class: "hash" }, hash);

function picker(name, label, options, chosen, onChange) {
  const select = el(
    "select",
    { name, on: { change: () => onChange(select.value) } },
    options.map((o) => el("option", { value: o.value, selected: o.value === chosen }, o.label)),
  );
  return el("label", { class: "field" }, el("span", { class: "field-label" }, label), select);
}

// The connection commands name a library's workspace, or none for the computer's own records.
const workspaceOf = (owner) => (owner === kComputerOwner ? null : Number(owner));

function withWorkspace(workspaceId, args) {
  return workspaceId === null || workspaceId === undefined ? args : { workspaceId, ...args };
}

// The query texts: the table of those kept, and the form that saves one.
function textsSection(ctx) {
  const message = makeMessage();
  const body = el("tbody");
  const saved = el("div", { class: "text-saved" });
  const textArea = el("textarea", { name: "text", rows: "4", required: true, spellcheck: "false" });
  const form = makeForm({
    fields: [
      { name: "name", label: "Name", required: true },
      { name: "kind", label: "Kind", type: "select", options: [{ value: "read", label: "Read" }, { value: "write", label: "Write" }] },
    ],
    submit: "Save text",
    attrs: { class: "form text-form", "aria-label": "Save a query text" },
    onSubmit: (values) => save({ ...values, text: textArea.value }),
  });
  form.element.insertBefore(
    el("label", { class: "field" }, el("span", { class: "field-label" }, "Text"), textArea),
    form.element.querySelector(".form-actions"),
  );

  async function save(values) {
    message.clear();
    try {
      const text = await invoke("connection_text_save", withWorkspace(ctx.workspaceId, {
        connectionId: ctx.connectionId,
        text: { id: 0, name: values.name, kind: values.kind, text: values.text, parameters: [], typed: false },
      }));
      fill(saved,
        el("p", { class: "text-saved-state", dataset: { state: text.reviewState } }, `Saved "${text.name}": ${reviewWord(text.reviewState)}`),
        text.findings.length === 0 ? el("p", {}, "The scanner found nothing.") :
          el("ul", { class: "findings" }, text.findings.map((f) => el("li", { dataset: { pattern: f.patternId } }, findingText(f)))));
      await ctx.reload();
    } catch (e) {
      message.error(e);
    }
  }

  function textRow(text, approved) {
    const shown = hashCode(text.textHash);
    const act = (label, cls, run) => el("button", { type: "button", class: cls, on: { click: run } }, label);
    const buttons = [];
    if (text.reviewState !== "approved" && text.reviewState !== "clear") {
      // The hash of the text as this page shows it: a text changed since is refused, not approved.
      buttons.push(act("Approve", "text-approve", () => ctx.change("connection_text_approve", { id: text.id, textHash: shown.textContent })));
    }
    if (approved) buttons.push(act("Revoke", "text-revoke", () => ctx.change("connection_text_revoke", { id: text.id })));
    buttons.push(act("Delete", "text-delete", async () => {
      if (await confirmDialog(`Delete the query text ${text.name}?`, { confirm: "Delete" })) {
        await ctx.change("connection_text_delete", { id: text.id });
      }
    }));
    return el("tr", { dataset: { textId: String(text.id) } },
      el("td", { dataset: { key: "name" } }, text.name),
      el("td", { dataset: { key: "kind" } }, text.kind),
      el("td", { dataset: { key: "reviewState", state: text.reviewState } }, reviewWord(text.reviewState)),
      el("td", { dataset: { key: "findings" } }, text.findings.length === 0 ? "none" :
        el("ul", { class: "findings" }, text.findings.map((f) => el("li", {}, findingText(f))))),
      el("td", { dataset: { key: "approved" } }, approved ? `yes, ${shownTime(approved.approvedAt)}` : "no"),
      el("td", { dataset: { key: "hash" } }, shown),
      el("td", { class: "row-actions" }, buttons));
  }

  return {
    element: el("section", { class: "approval-texts", "aria-label": "Query texts" },
      el("h2", {}, "Query texts"),
      el("table", { class: "grid" },
        el("thead", {}, el("tr", {}, ["Name", "Kind", "Review", "Findings", "Approved", "Hash", ""].map((h) => el("th", {}, h)))),
        body),
      message.element,
      el("h3", {}, "Save a query text"),
      form.element,
      saved),
    show(status) {
      const approvals = new Map(status.approvedTexts.map((a) => [a.queryTextId, a]));
      fill(body, status.texts.length === 0
        ? el("tr", {}, el("td", { colspan: "7" }, "No query texts are kept for this connection."))
        : status.texts.map((t) => textRow(t, approvals.get(t.id))));
    },
  };
}

// The write actions the connection's state holds: waiting for approval, and approved.
function actionsSection(ctx) {
  const pending = el("tbody");
  const approved = el("tbody");
  const act = (label, cls, run) => el("button", { type: "button", class: cls, on: { click: run } }, label);
  return {
    element: el("section", { class: "approval-actions", "aria-label": "Write actions" },
      el("h2", {}, "Write actions waiting for approval"),
      el("table", { class: "grid pending-actions" },
        el("thead", {}, el("tr", {}, ["Action", "Writes", "Dataset", "Hash", ""].map((h) => el("th", {}, h)))), pending),
      el("h2", {}, "Approved write actions"),
      el("table", { class: "grid approved-actions" },
        el("thead", {}, el("tr", {}, ["Action", "Summary", "Approved", "Hash", ""].map((h) => el("th", {}, h)))), approved)),
    show(status, names = new Map()) {
      fill(pending, status.pendingActions.length === 0
        ? el("tr", {}, el("td", { colspan: "5" }, "No write action is waiting."))
        : status.pendingActions.map((p) => {
          const shown = hashCode(p.actionHash);
          return el("tr", { dataset: { actionId: p.actionId } },
            el("td", {}, p.actionName, el("div", { class: "hint" }, p.summary)),
            el("td", {}, `${p.operation} ${p.targetKind} ${p.object}`),
            el("td", {}, String(p.datasetId)),
            el("td", {}, shown),
            el("td", { class: "row-actions" },
              act("Approve", "action-approve", () => ctx.change("connection_action_approve", { actionId: p.actionId, actionHash: shown.textContent }))));
        }));
      // An approval keeps the action's id alone; its name is the one its dataset gives it now.
      fill(approved, status.approvedActions.length === 0
        ? el("tr", {}, el("td", { colspan: "5" }, "No write action is approved."))
        : status.approvedActions.map((a) => el("tr", { dataset: { actionId: a.actionId } },
          el("td", { class: "action-name" }, names.get(a.actionId) ?? [`Action ${a.actionId}`, el("div", { class: "hint" }, "No dataset of this library holds it now.")]),
          el("td", {}, a.summary),
          el("td", {}, shownTime(a.approvedAt)),
          el("td", {}, hashCode(a.actionHash)),
          el("td", { class: "row-actions" }, act("Revoke", "action-revoke", () => ctx.change("connection_action_revoke", { actionId: a.actionId }))))));
    },
  };
}

// The names of the write actions the library's datasets hold now, by action id; a dataset whose
// manifest cannot be read names none.
async function actionNames(api, owner, signal) {
  const names = new Map();
  const datasets = await api.get("/datasets", { owner, signal }).catch(() => []);
  const manifests = await Promise.all((Array.isArray(datasets) ? datasets : []).map((d) =>
    api.get(`/datasets/${d.datasetId}/manifest`, { owner, signal }).catch(() => null)));
  for (const manifest of manifests) {
    for (const action of manifest?.schema?.writeback?.actions ?? []) names.set(action.actionId, action.name);
  }
  return names;
}

// A dataset's write actions, each reviewed as it is now and approved in the form reviewed.
function reviewSection(ctx, api, owner, signal, toReview) {
  const message = makeMessage();
  const datasets = el("select", { name: "dataset" });
  const actions = el("select", { name: "action" });
  const reviewButton = el("button", { type: "button", class: "action-review" }, "Review");
  const settings = el("a", { class: "writeback-settings-link", hidden: true }, "Write-back settings");
  const card = el("div", { class: "action-review-card" });
  let manifestActions = [];

  async function loadActions() {
    fill(actions);
    fill(card);
    manifestActions = [];
    settings.hidden = datasets.value === "";
    if (datasets.value === "") return;
    settings.href = settingsHash(owner, datasets.value, ctx.connectionId);
    try {
      const manifest = await api.get(`/datasets/${datasets.value}/manifest`, { owner, signal });
      manifestActions = manifest?.schema?.writeback?.actions ?? [];
      fill(actions, manifestActions.map((a) => el("option", { value: a.actionId }, `${a.name} (${a.operation}, ${targetText(a.target)})`)));
      if (manifestActions.length === 0) message.success("This dataset has no write actions: define them in its write-back settings.");
      else message.clear();
    } catch (e) {
      if (!signal?.aborted) message.error(e);
    }
  }

  async function review() {
    message.clear();
    const actionId = actions.value;
    if (actionId === "") return;
    try {
      const reviewed = await invoke("writeback_action_review", { ownerId: Number(owner), datasetId: Number(datasets.value), actionId });
      if (signal?.aborted) return;
      showReview(reviewed);
      await ctx.reload();
    } catch (e) {
      if (!signal?.aborted) message.error(e);
    }
  }

  function showReview(r) {
    const a = r.action;
    const shown = hashCode(a.actionHash);
    const where = withWorkspace(r.workspaceId, { connectionId: r.connectionId });
    const decide = async (command, args) => {
      message.clear();
      try {
        await invoke(command, { ...where, ...args });
        await review();
      } catch (e) {
        message.error(e);
      }
    };
    const facts = [
      ["Action", a.actionName],
      ["Connection", `${r.connectionName} (${r.connectionId})`],
      ["Target", `${a.operation} ${a.targetKind} ${a.object}`],
      ["Parameters", a.parameters.length === 0 ? "none" : a.parameters.join(", ")],
      ["Hash", shown],
      ["Approved here", r.approved ? "yes" : "no"],
    ];
    fill(card,
      el("dl", { class: "review-facts", dataset: { approved: String(r.approved) } },
        facts.map(([term, value]) => [el("dt", {}, term), el("dd", { dataset: { key: term } }, value)])),
      el("pre", { class: "statement" }, a.statement),
      el("div", { class: "toolbar" },
        r.approved
          ? el("button", { type: "button", class: "review-revoke", on: { click: () => decide("connection_action_revoke", { actionId: a.actionId }) } }, "Revoke")
          : el("button", { type: "button", class: "review-approve", on: { click: () => decide("connection_action_approve", { actionId: a.actionId, actionHash: shown.textContent }) } }, "Approve")));
  }

  datasets.addEventListener("change", loadActions);
  reviewButton.addEventListener("click", review);
  const element = el("section", { class: "approval-review", "aria-label": "Review a write action" },
    el("h2", {}, "Review a dataset's write action"),
    el("div", { class: "toolbar" },
      el("label", { class: "field" }, el("span", { class: "field-label" }, "Dataset"), datasets),
      el("label", { class: "field" }, el("span", { class: "field-label" }, "Action"), actions),
      reviewButton,
      settings),
    message.element,
    card);
  return {
    element,
    async load() {
      try {
        const listed = await api.get("/datasets", { owner, signal });
        fill(datasets, listed.map((d) => el("option", { value: String(d.datasetId), selected: String(d.datasetId) === toReview.dataset }, d.name)));
        await loadActions();
        if (toReview.action !== null && manifestActions.some((a) => a.actionId === toReview.action)) {
          actions.value = toReview.action;
          await review();
        }
      } catch (e) {
        if (!signal?.aborted) message.error(e);
      }
    },
  };
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export async function render(root, route) {
  const start = await startLibraryScreen(root, route);
  if (start === null) return;
  const { api, libraries, owner, closed, message } = start;
  const go = (query) => { window.location.hash = hashOf("/approvals", query); };
  const ownerPicker = picker("owner", "Library", libraryOptions(owner, libraries), owner, (value) => go({ owner: value }));
  if (closed !== null) {
    fill(root, el("div", { class: "toolbar approvals-choice" }, ownerPicker), closedLibraryNotice(closed, "connections and approvals"));
    return;
  }
  let connections = [];
  try {
    connections = await api.get("/desktop/connections", { owner, signal: route.signal });
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
  }
  if (route.signal?.aborted) return;
  const asked = route.query.get("connection");
  const connectionId = connections.some((c) => c.connectionId === asked) ? asked : connections[0]?.connectionId ?? null;
  const toReview = { dataset: route.query.get("dataset"), action: route.query.get("action") };
  const top = el("div", { class: "toolbar approvals-choice" },
    ownerPicker,
    connections.length === 0 ? null : picker("connection", "Connection",
      connections.map((c) => ({ value: c.connectionId, label: `${c.name} (${c.connectionId})` })), connectionId,
      (value) => go({ owner, connection: value })));
  fill(root, top, message.element);
  const ctx = { workspaceId: workspaceOf(owner), connectionId, reload: async () => {}, change: async () => {} };
  const review = reviewSection(ctx, api, owner, route.signal, toReview);
  if (connectionId === null) {
    if (connections.length === 0 && message.element.dataset.kind !== "error") message.success("This library has no connections.");
    root.append(review.element);
    await review.load();
    return;
  }
  const texts = textsSection(ctx);
  const actions = actionsSection(ctx);
  ctx.reload = async () => {
    try {
      const [status, names] = await Promise.all([
        invoke("connection_writeback_status", withWorkspace(ctx.workspaceId, { connectionId })),
        actionNames(api, owner, route.signal),
      ]);
      if (route.signal?.aborted) return;
      texts.show(status);
      actions.show(status, names);
      root.dataset.loaded = String((Number(root.dataset.loaded) || 0) + 1);
    } catch (e) {
      if (!route.signal?.aborted) message.error(e);
    }
  };
  ctx.change = async (command, args) => {
    message.clear();
    try {
      await invoke(command, withWorkspace(ctx.workspaceId, { connectionId, ...args }));
      message.success("Saved.");
    } catch (e) {
      message.error(e);
    }
    await ctx.reload();
  };
  root.append(texts.element, actions.element, review.element);
  await Promise.all([ctx.reload(), review.load()]);
}
