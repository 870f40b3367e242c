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

// How wide the table's characters are, in em, in the sans-serif face the page ships: its figures
// are all 0.64em (tabular), most small letters narrower, a few narrower still; capitals and some
// signs are wider, "m", "w", "M", "W", "@" and "%" nearly 1em, and the characters past ASCII are
// taken as 1em, about what a character of the wide (East Asian) scripts takes. Each is rounded
// up, so that a value sized by them is not cut. A heading's bold letters are up to a fifth wider.
const kFigureEm = 0.64;
const kWideEm = 1;
const kBoldFactor = 1.2;
const kAsciiEm = (() => {
  const em = new Float64Array(128).fill(kFigureEm);
  const set = (chars, width) => { for (const c of chars) em[c.charCodeAt(0)] = width; };
  set("ABCDEFGHIJKLMNOPQRSTUVWXYZ#&+<=>^~", 0.86);
  set(" .,:;'!|/()[]-fijlrtI", 0.42);
  set("mwMW@%", kWideEm);
  return em;
})();

/// The width of `text` in em in the table's face, as worked out from its characters (never by
/// laying it out): at least as wide as the face shows text of ASCII and the Latin letters.
export function textEm(text) {
  let em = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    em += c < 128 ? kAsciiEm[c] : kWideEm;
  }
  return em;
}

/// The width of `label` in em as a heading shows it, in bold, as `textEm` works it out.
export function headingEm(label) {
  return textEm(label) * kBoldFactor;
}

/// The width in em of the text the table shows for `value`, as `textEm` gives it.
export function valueEm(value) {
  // Whole numbers, most of what tables hold, are counted without being written out.
  if (typeof value === "number" && Number.isSafeInteger(value)) {
    let digits = 1;
    for (let rest = Math.abs(value); rest >= 10; rest = Math.floor(rest / 10)) digits += 1;
    return digits * kFigureEm + (value < 0 ? kAsciiEm[45] : 0);
  }
  return textEm(cellText(value));
}

/// The greatest of `most` and the widths in em (as `valueEm` gives them) of member `key` of
/// `rows` [from, to) (item `key` of a row that is an array).
export function widestEm(rows, key, from = 0, to = rows.length, most = 0) {
  for (let i = from; i < to; i += 1) {
    const row = rows[i];
    const value = Array.isArray(row) ? row[key] : row?.[key];
    // No character is wider than 1em: a text no longer than the widest needs no closer look.
    if (typeof value === "string" && value.length * kWideEm <= most) continue;
    const em = valueEm(value);
    if (em > most) most = em;
  }
  return most;
}

/// The widest value a column of width "fit" is sized to, in em: a longer one ends in "…".
export const kFitMostEm = 16;
// How much more of the room to spare a column whose heading is wider than its values takes, per
// em it lacks, than a column whose values have all the room they need.
const kHeadingPull = 10;

/// The flex and greatest width of a column of width "fit" whose longest value is `valuesEm` wide
/// and whose heading is `label`, its cells' padding outside both: the values have their width when
/// the table has room for all its columns' values (else every column gives up a share of its own);
/// the room to spare goes first to the columns whose headings need it, up to that, and then to the
/// others alike.
export function fitWidth(label, valuesEm) {
  const values = Math.min(valuesEm, kFitMostEm);
  const heading = Math.min(headingEm(label), kFitMostEm);
  const lacks = Math.max(0, heading - values);
  const round = (em) => Math.ceil(em * 100) / 100;
  return {
    flex: `${lacks > 0 ? round(1 + lacks * kHeadingPull) : 1} 1 ${round(values)}em`,
    maxWidth: lacks > 0 ? `${round(heading)}em` : "none",
  };
}

/// The flex of a column `width`: "minmax(MIN, Nfr)" grows by N from MIN, any other length stays
/// that wide.
export function columnFlex(width) {
  const share = /^minmax\(\s*([^,]+?)\s*,\s*(\d+(?:\.\d+)?)fr\s*\)$/.exec(width);
  return share ? `${share[2]} 0 ${share[1]}` : `0 0 ${width}`;
}

// The fitted columns are as wide as the widest value of the rows the table has been given, and
// never narrow again while the table lives: paging back and forth, or a source read anew, leaves
// every column where it was, which also spares the page styling and laying out every cell anew
// for new widths. Each row is looked at once; a new source's rows in view at once, the others
// once those are painted, since a column only widens. `cellStyles` holds each column's style,
// and is updated as a column widens.
function columnFitter({ columns, labels, fits, cellStyles, header, spacer }) {
  let fittedSource = null;
  let fittedRows = 0;
  const widest = columns.map(() => 0);
  function fit(rows, from, to) {
    columns.forEach((column, j) => {
      if (!fits[j]) return;
      widest[j] = widestEm(rows, column.key, from, to, widest[j]);
      const width = fitWidth(labels[j], widest[j]);
      if (width.flex === cellStyles[j].flex && width.maxWidth === cellStyles[j].maxWidth) return;
      // Each cell of the column is given its width itself: a width the cells inherited would
      // have every cell of the table styled anew for it.
      cellStyles[j] = width;
      Object.assign(header.children[j].style, width);
      for (const line of spacer.children) Object.assign(line.children[j].style, width);
    });
  }

  function fitAll(source) {
    const rows = source.rows;
    if (fittedSource !== source || fittedRows > rows.length) {
      fittedSource = source;
      fittedRows = 0;
    }
    if (fittedRows === rows.length) return;
    fit(rows, fittedRows, rows.length);
    fittedRows = rows.length;
  }
  return { fit, fitAll };
}

/// A table of `columns` ({key, label, width ("minmax(MIN, Nfr)", a CSS length or "fit": as the
/// longest of its values, see `fitWidth`; default "minmax(8em, 1fr)"), cell(row, index)
/// giving a text or a node; default the row's member `key`, or item `key` of an array row}) over
/// `source` (`arrayRows` or `pagedRows`, or any object of that shape). `height` is the body's CSS
/// height. `onError(failure)` hears a page that failed to load. Gives {element, body, source,
/// setSource(source), refresh(), drawn()}: `drawn()` the indexes of the rows in the page now.
export function makeTable({ columns, source, rowHeight = 28, height = "360px", onError, label } = {}) {
  const labels = columns.map((c) => c.label ?? c.key);
  const fits = columns.map((c) => c.width === "fit");
  const cellStyles = columns.map((c, j) => (fits[j] ? fitWidth(labels[j], 0) : { flex: columnFlex(c.width ?? kDefaultColumnWidth) }));
  const cellClasses = fits.map((fit) => (fit ? "vtable-cell vtable-fit" : "vtable-cell"));
  const header = el(
    "div",
    { class: "vtable-head", role: "row" },
    columns.map((c, j) => el("div", { class: cellClasses[j], role: "columnheader", title: labels[j], style: cellStyles[j] }, labels[j])),
  );
  const spacer = el("div", { class: "vtable-spacer" });
  const body = el("div", { class: "vtable-body", role: "rowgroup", style: { height } }, spacer);
  const element = el("div", { class: "vtable", role: "table", "aria-label": label }, header, body);
  const made = { element, body, source, drawn: () => drawnRows.slice() };
  let drawnRows = [];
  let asking = false;

  function valueOf(column, row) {
    return Array.isArray(row) ? row[column.key] : row?.[column.key];
  }

  function cellOf(column, row, index) {
    if (column.cell) return column.cell(row, index);
    return cellText(valueOf(column, row));
  }

  const fitter = columnFitter({ columns, labels, fits, cellStyles, header, spacer });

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
  // Whether a draw of every row is asked for once the rows in view are painted.
  let drawLater = false;
  function draw(outOfViewLater = false) {
    const rows = made.source.rows;
    const seen = viewport || rowHeight * 12;
    const view = rowWindow({ scrollTop: scrolled, viewport: seen, rowHeight, count: rows.length });
    if (outOfViewLater) fitter.fit(rows, view.first, view.end);
    else fitter.fitAll(made.source);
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
          columns.map((_, j) => el("div", { class: cellClasses[j], role: "cell", style: cellStyles[j] })),
        );
        spacer.append(line);
      }
      line.style.top = `${i * rowHeight}px`;
      // A row out of view keeps what it showed, out of sight, until the frame of the rows in view
      // is painted: refilled now, its cells would be laid out before that frame, and hidden it
      // would be styled and laid out anew twice.
      if (outOfViewLater && ((i + 1) * rowHeight <= scrolled || i * rowHeight >= scrolled + seen)) continue;
      line.dataset.index = String(i);
      for (let j = 0; j < columns.length; j += 1) put(line.children[j], cellOf(columns[j], rows[i], i));
    }
    while (spacer.children.length > k) spacer.lastElementChild.remove();
    if (outOfViewLater && !drawLater) {
      drawLater = true;
      requestAnimationFrame(() => setTimeout(() => {
        drawLater = false;
        draw();
      }, 0));
    }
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
  made.refresh = () => draw();
  made.setSource = (next) => {
    made.source = next;
    // Setting the scroll position lays the page out there and then, and again once the new rows
    // are in: a view already at the top is left alone. A scroll not yet told by its event is
    // drawn where it went once the event comes, as any scroll is.
    if (scrolled !== 0) body.scrollTop = 0;
    scrolled = 0;
    // The rows drawn past the view's edges are there for a scroll to find drawn: filled and laid
    // out only after the frame that shows the rows in view, they let that frame come sooner.
    draw(true);
  };
  draw();
  return made;
}
