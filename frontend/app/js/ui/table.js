// A table with virtual rows: however many rows its source holds, only those in view (and a few
// either side) are in the page. Rows are of one height, so where a row sits follows from its
// index. A source may grow page by page: the table asks it for more as the view nears its end.

import { el, fill, setText } from "./dom.js";

/// The rows to draw for a view `viewport` pixels high scrolled to `scrollTop` over `count` rows
/// of `rowHeight`: [first, end) with `overscan` rows more either side, clamped to the rows there
/// are; `height` the whole body's height. `nearEnd` says the view is within one screen of the end.
export function rowWindow({ scrollTop, viewport, rowHeight, count, overscan = 2 }) {
  const top = Math.max(0, scrollTop);
  const shown = Math.max(1, Math.ceil(viewport / rowHeight));
  const firstSeen = Math.min(Math.floor(top / rowHeight), Math.max(0, count - 1));
  const first = Math.max(0, firstSeen - overscan);
  const end = Math.min(count, firstSeen + shown + overscan);
  return { first, end, height: count * rowHeight, nearEnd: firstSeen + 2 * shown >= count };
}

/// A source of the rows in `rows`, all there from the start.
export function arrayRows(rows) {
  return { rows, done: true, more: async () => false };
}

/// A source that grows by `loadPage(cursor)`, which resolves with {rows, next}: the page's rows
/// and the cursor of the page after (null or undefined: this was the last). The first page is
/// asked with cursor null. `more()` loads one page at a time (a call while one loads waits for it)
/// and resolves whether rows were added; a failed page rejects and may be asked again.
export function pagedRows(loadPage) {
  let cursor = null;
  let loading = null;
  const source = {
    rows: [],
    done: false,
    more() {
      if (source.done) return Promise.resolve(false);
      if (loading) return loading;
      loading = (async () => {
        try {
          const page = await loadPage(cursor);
          const rows = page?.rows ?? [];
          source.rows.push(...rows);
          cursor = page?.next ?? null;
          if (cursor === null) source.done = true;
          return rows.length > 0;
        } finally {
          loading = null;
        }
      })();
      return loading;
    },
  };
  return source;
}

function cellText(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

const kDefaultColumnWidth = "minmax(8em, 1fr)";

/// The flex of a column `width`: "minmax(MIN, Nfr)" grows by N from MIN, any other length stays
/// that wide.
export function columnFlex(width) {
  const share = /^minmax\(\s*([^,]+?)\s*,\s*(\d+(?:\.\d+)?)fr\s*\)$/.exec(width);
  return share ? `${share[2]} 0 ${share[1]}` : `0 0 ${width}`;
}

/// A table of `columns` ({key, label, width ("minmax(MIN, Nfr)" or a CSS length, default
/// "minmax(8em, 1fr)"), cell(row, index)
/// giving a text or a node; default the row's member `key`, or item `key` of an array row}) over
/// `source` (`arrayRows` or `pagedRows`, or any object of that shape). `height` is the body's CSS
/// height. `onError(failure)` hears a page that failed to load. Gives {element, body, source,
/// setSource(source), refresh(), drawn()}: `drawn()` the indexes of the rows in the page now.
export function makeTable({ columns, source, rowHeight = 28, height = "360px", onError, label } = {}) {
  const flexes = columns.map((c) => columnFlex(c.width ?? kDefaultColumnWidth));
  const header = el(
    "div",
    { class: "vtable-head", role: "row" },
    columns.map((c, j) => el("div", { class: "vtable-cell", role: "columnheader", style: { flex: flexes[j] } }, c.label ?? c.key)),
  );
  const spacer = el("div", { class: "vtable-spacer" });
  const body = el("div", { class: "vtable-body", role: "rowgroup", style: { height } }, spacer);
  const element = el("div", { class: "vtable", role: "table", "aria-label": label }, header, body);
  const made = { element, body, source, drawn: () => drawnRows.slice() };
  let drawnRows = [];
  let asking = false;

  function cellOf(column, row, index) {
    if (column.cell) return column.cell(row, index);
    return cellText(Array.isArray(row) ? row[column.key] : row?.[column.key]);
  }

  function put(cell, content) {
    if (typeof content === "string") setText(cell, content);
    else fill(cell, content);
  }

  // Row elements are kept and refilled where they stand rather than made anew: making elements is
  // most of what a new page or a scroll costs the page, refilling their text next to nothing.
  // The view's height as the resize observer last saw it, and where it was scrolled to: asking
  // the page for them after a change of the page forces its layout twice where once would do.
  let viewport = 0;
  let scrolled = 0;
  function draw() {
    const rows = made.source.rows;
    const view = rowWindow({ scrollTop: scrolled, viewport: viewport || rowHeight * 12, rowHeight, count: rows.length });
    spacer.style.height = `${view.height}px`;
    drawnRows = [];
    let k = 0;
    for (let i = view.first; i < view.end; i += 1, k += 1) {
      drawnRows.push(i);
      let line = spacer.children[k];
      if (line === undefined) {
        line = el(
          "div",
          { class: "vtable-row", role: "row", style: { height: `${rowHeight}px` } },
          columns.map((_, j) => el("div", { class: "vtable-cell", role: "cell", style: { flex: flexes[j] } })),
        );
        spacer.append(line);
      }
      line.dataset.index = String(i);
      line.style.top = `${i * rowHeight}px`;
      columns.forEach((c, j) => put(line.children[j], cellOf(c, rows[i], i)));
    }
    while (spacer.children.length > k) spacer.lastElementChild.remove();
    if (view.nearEnd && !made.source.done && !asking) ask();
  }

  async function ask() {
    asking = true;
    const asked = made.source;
    try {
      const added = await asked.more();
      if (asked === made.source && added) draw();
    } catch (e) {
      onError?.(e);
    } finally {
      asking = false;
    }
  }

  body.addEventListener(
    "scroll",
    () => {
      scrolled = body.scrollTop;
      draw();
    },
    { passive: true },
  );
  // The view's height is known once the table is in the page, and changes with the window.
  if (typeof ResizeObserver === "function") {
    new ResizeObserver((entries) => {
      viewport = entries.at(-1)?.contentRect.height ?? body.clientHeight;
      scrolled = body.scrollTop;
      draw();
    }).observe(body);
  }
  made.refresh = draw;
  made.setSource = (next) => {
    made.source = next;
    // Setting the scroll position lays the page out there and then, and again once the new rows
    // are in: a view already at the top is left alone. A scroll not yet told by its event is
    // drawn where it went once the event comes, as any scroll is.
    if (scrolled !== 0) body.scrollTop = 0;
    scrolled = 0;
    draw();
  };
  draw();
  return made;
}
