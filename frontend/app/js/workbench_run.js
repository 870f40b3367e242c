// A Query Workbench run as the page reads it: the run's answer is one stream of JSON lines, most of
// them bare row arrays, with the events "resultStart", "resultEnd", "message", "plan", "temps",
// "batchStart", "bound", "error" and, last, "done" between them. The batch reader of ndjson.js turns each
// arriving chunk's whole lines into values in one parse, and `RunModel` keeps what they tell: each
// result set with its columns and rows, the messages, plans and errors, and the end.

export { ndjsonBatches as runValueBatches, parseLines } from "./ndjson.js";

/// What one run told so far. `take(values)` reads a batch of the stream's values; the hooks
/// ({resultStart(result), resultEnd(result), message(text), plan(event), error(event), done(event)})
/// hear each event as it is taken, rows excepted: they join the open result's `rows`.
export class RunModel {
  constructor(hooks = {}) {
    this.hooks = hooks;
    this.results = [];   // {set, columns, rows, rowCount (null until its end), truncated}
    this.messages = [];
    this.plans = [];
    this.errors = [];
    this.temps = null;
    this.done = null;    // the "done" event
    this.open = null;    // the result whose rows are arriving
    this.ended = null;   // the result just ended, whose row count the runner may print next
    this.strayRows = 0;  // rows that came with no result open, which a sound stream never sends
  }

  take(values) {
    const hooks = this.hooks;
    for (const value of values) {
      if (Array.isArray(value)) {
        if (this.open === null) this.strayRows += 1;
        else this.open.rows.push(value);
        this.ended = null;
        continue;
      }
      // The runner prints "(n rows affected)" after every result set as after every change; after
      // a result it only repeats the count its table shows, and names no row that changed.
      if (value?.event === "message" && this.ended !== null && kRowCountMessage.test(value.text)) {
        this.ended.countMessage = value.text;
        this.ended = null;
        continue;
      }
      if (value?.event !== "message") this.ended = null;
      switch (value?.event) {
        case "resultStart": {
          const result = { set: value.set, columns: value.columns ?? [], rows: [], rowCount: null, truncated: false };
          this.results.push(result);
          this.open = result;
          hooks.resultStart?.(result);
          break;
        }
        case "resultEnd": {
          const result = this.results.find((r) => r.set === value.set) ?? this.open;
          if (result) {
            result.rowCount = value.rows;
            result.truncated = value.truncated === true;
            this.ended = result;
            hooks.resultEnd?.(result);
          }
          this.open = null;
          break;
        }
        case "message":
          this.messages.push(value.text);
          hooks.message?.(value.text);
          break;
        case "plan":
          this.plans.push(value);
          hooks.plan?.(value);
          break;
        case "temps":
          this.temps = value.tables ?? [];
          break;
        case "error":
          this.errors.push(value);
          hooks.error?.(value);
          break;
        case "done":
          this.done = value;
          hooks.done?.(value);
          break;
        default:
          // "batchStart" and "bound" need nothing shown; an unknown event is passed over.
          break;
      }
    }
  }

  /// Every row taken so far, of every result.
  get rowCount() {
    return this.results.reduce((n, r) => n + r.rows.length, 0);
  }
}

const kRowCountMessage = /^\(\d+ rows? affected\)$/;

/// "1 row", "2 rows", "1,234 rows".
export function rowsText(n) {
  return `${Number(n).toLocaleString("en-US")} ${n === 1 ? "row" : "rows"}`;
}

/// What a finished run gave, for its status line: the rows of its one result ("4 rows"), of
/// several ("6 rows in 2 results"), or nothing when it gave no result.
export function resultsText(model) {
  const count = model.results.length;
  if (count === 0) return "";
  return count === 1 ? rowsText(model.rowCount) : `${rowsText(model.rowCount)} in ${count} results`;
}

/// The run error the page places in the editor: [start, end) in UTF-16 units of `text`, clamped to
/// it, or null for an error of the whole run (start and end 0) or of no place.
export function errorRange(error, text) {
  const start = Number(error?.start);
  const end = Number(error?.end);
  if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || end <= start) return null;
  const length = text.length;
  if (start >= length) return null;
  return { start, end: Math.min(end, length) };
}
