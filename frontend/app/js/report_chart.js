// Bar and line charts drawn as SVG of our own: a value axis with ticks, a category axis, the bars
// or the lines' points of one or more series, a legend when there are several, every label a
// text node. Where each mark goes is worked out by `chartLayout`, a pure function, and the
// drawing only places what it gives.

const kSvg = "http://www.w3.org/2000/svg";

/// The chart's size and margins in SVG units.
export const kChartBox = { width: 560, height: 260, left: 56, right: 12, top: 12, bottom: 44 };

/// Round tick values over [low, high] (low <= 0 <= high): about `count` steps of 1, 2 or 5 times a
/// power of ten, from a multiple at or below `low` to one at or above `high`.
export function niceTicks(low, high, count = 5) {
  if (!(high > low)) return { step: 1, ticks: [0, 1] };
  const rough = (high - low) / count;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  const first = Math.floor(low / step + 1e-9) * step;
  const last = Math.ceil(high / step - 1e-9) * step;
  const ticks = [];
  for (let k = 0, v = first; v <= last + step / 2 && k < 100; k += 1, v = first + k * step) ticks.push(Number(v.toPrecision(12)));
  return { step, ticks };
}

/// The gap between a tick label and the axis, and the room kept left of the longest label.
export const kTickGap = 6;
const kTickPad = 4;

/// About how wide `text` is in the chart's 11-pixel font: its digits, letters and signs are each
/// at most 0.64 em there (DejaVu Sans), the point and the comma narrower.
export function labelWidth(text) {
  let width = 0;
  for (const c of text) width += c === "." || c === "," ? 4 : 7.1;
  return width;
}

// The scales of the compact form of the formula's TEXT(value, "compact"), largest first, with
// their letters.
const kCompactScales = [[1e9, "B"], [1e6, "M"], [1e3, "K"]];

function trimDecimals(text) {
  return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

/// Where a value axis turns compact: labels of 10,000 and more would take five digits or more,
/// and one of 1.25e9 ten, wider than the room left of the axis.
export const kCompactFrom = 10000;

/// The labels of the value axis `ticks`, `step` apart: each as `numberText` writes it while every
/// tick stays below `kCompactFrom` in magnitude; otherwise all in one scale, that of the largest
/// tick's compact form (0, 0.5B, 1B, 1.5B; 0, 4K, 8K, 12K), with the decimals the step needs, so
/// that the labels stay short and no two ticks read alike.
export function tickTexts(ticks, step) {
  const largest = Math.max(0, ...ticks.map(Math.abs));
  if (largest < kCompactFrom) return ticks.map(numberText);
  const [scale, letter] = kCompactScales.find(([s]) => largest >= s);
  const decimals = Math.min(20, Math.max(0, Math.round(Math.log10(scale)) - Math.floor(Math.log10(step) + 1e-9)));
  return ticks.map((tick) => {
    if (tick === 0) return "0";
    const text = trimDecimals((Math.abs(tick) / scale).toFixed(decimals));
    return `${tick < 0 ? "-" : ""}${text}${letter}`;
  });
}

/// The series a chart draws at most; the colours repeat after this many.
export const kSeriesColours = 6;

/// Where the marks of `series` (lists of one value per category: numbers, null for a missing one)
/// go in `box`: the value axis's ticks with their labels and y, the zero line's y, each category's band
/// width, and for each value of series j its category's x (centre), its own x and width within
/// the category's band (the series side by side, for bars) and its y. Bars stand on the zero
/// line, so a bar's height is proportional to its value; one axis serves every series.
export function chartLayout(series, box = kChartBox) {
  const values = series.flat();
  const categories = Math.max(0, ...series.map((s) => s.length));
  const numbers = values.filter((v) => typeof v === "number" && Number.isFinite(v));
  const low = Math.min(0, ...numbers);
  const high = Math.max(0, ...numbers);
  const { step, ticks } = niceTicks(low, high);
  const texts = tickTexts(ticks, step);
  const top = ticks[ticks.length - 1];
  const bottom = ticks[0];
  const plotTop = box.top;
  const plotBottom = box.height - box.bottom;
  const y = (v) => plotBottom - ((v - bottom) / (top - bottom)) * (plotBottom - plotTop);
  // The widest label still fits left of the axis, however the box's margin was chosen.
  const plotLeft = Math.max(box.left, Math.ceil(kTickGap + kTickPad + Math.max(0, ...texts.map(labelWidth))));
  const plotRight = box.width - box.right;
  const band = categories === 0 ? 0 : (plotRight - plotLeft) / categories;
  const slot = series.length === 0 ? 0 : (band * 0.7) / series.length;
  return {
    ticks: ticks.map((value, i) => ({ value, text: texts[i], y: y(value) })),
    zeroY: y(0),
    plotLeft,
    plotRight,
    plotTop,
    plotBottom,
    band,
    slot,
    categoryX: Array.from({ length: categories }, (_, i) => plotLeft + band * (i + 0.5)),
    series: series.map((list, j) =>
      list.map((value, i) => ({
        value,
        x: plotLeft + band * (i + 0.5),
        barX: plotLeft + band * (i + 0.15) + slot * j,
        y: typeof value === "number" && Number.isFinite(value) ? y(value) : null,
      })),
    ),
  };
}

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value !== null && value !== undefined) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

/// A number as an axis or a point shows it.
export function numberText(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  return Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(6)));
}

/// An SVG chart of `type` ("bar" or "line") of `categories` (texts) against `series`
/// ([{label, values}], values numbers or null, one per category), titled `label` for assistive
/// tools. Bars are <rect class="bar">, a line's points <circle class="point">, each with
/// data-category, data-value and data-series (the series' index); several series get a legend.
export function drawChart(type, categories, series, label = "") {
  const box = kChartBox;
  const layout = chartLayout(series.map((s) => s.values), box);
  const root = svg("svg", {
    class: `chart chart-${type}`,
    viewBox: `0 0 ${box.width} ${box.height}`,
    width: box.width,
    height: box.height,
    role: "img",
    "aria-label": label,
  });
  const axis = svg("g", { class: "axis axis-value" });
  for (const tick of layout.ticks) {
    axis.append(
      svg("line", { class: "grid", x1: layout.plotLeft, x2: layout.plotRight, y1: tick.y, y2: tick.y }),
      svg("text", { class: "tick", x: layout.plotLeft - kTickGap, y: tick.y, "text-anchor": "end", "dominant-baseline": "middle" }, tick.text),
    );
  }
  axis.append(svg("line", { class: "axis-line", x1: layout.plotLeft, x2: layout.plotLeft, y1: layout.plotTop, y2: layout.plotBottom }));
  const categoryAxis = svg(
    "g",
    { class: "axis axis-category" },
    svg("line", { class: "axis-line", x1: layout.plotLeft, x2: layout.plotRight, y1: layout.zeroY, y2: layout.zeroY }),
  );
  const shown = Math.max(1, Math.ceil(categories.length / 20));
  layout.categoryX.forEach((x, i) => {
    if (i % shown === 0) {
      categoryAxis.append(svg("text", { class: "category", x, y: layout.plotBottom + 16, "text-anchor": "middle" }, categories[i] ?? ""));
    }
  });
  const marks = svg("g", { class: "marks" });
  layout.series.forEach((points, j) => {
    const colour = `series-${j % kSeriesColours}`;
    const name = series[j].label ?? "";
    const group = svg("g", { class: ["series", colour].join(" "), "data-series": String(j) });
    for (const [i, mark] of points.entries()) {
      if (mark.y === null) continue;
      const category = categories[i] ?? "";
      const data = { "data-category": category, "data-value": String(mark.value), "data-series": String(j) };
      const title = svg("title", {}, `${series.length > 1 ? `${name}, ` : ""}${category}: ${numberText(mark.value)}`);
      if (type === "bar") {
        const width = Math.max(1, layout.slot);
        group.append(svg("rect", { class: "bar", x: mark.barX, y: Math.min(mark.y, layout.zeroY), width, height: Math.abs(layout.zeroY - mark.y), ...data }, title));
      } else {
        group.append(svg("circle", { class: "point", cx: mark.x, cy: mark.y, r: 3.5, ...data }, title));
      }
    }
    if (type === "line") {
      const line = points.filter((m) => m.y !== null).map((m) => `${m.x},${m.y}`).join(" ");
      group.prepend(svg("polyline", { class: "line", points: line, fill: "none" }));
    }
    marks.append(group);
  });
  root.append(axis, categoryAxis, marks);
  if (series.length > 1) {
    const legend = svg("g", { class: "legend" });
    series.forEach((s, j) => {
      const y = box.top + 4 + j * 14;
      legend.append(
        svg("rect", { class: `swatch series-${j % kSeriesColours}`, x: box.width - box.right - 150, y, width: 10, height: 10 }),
        svg("text", { class: "legend-label", x: box.width - box.right - 134, y: y + 5, "dominant-baseline": "middle" }, s.label ?? ""),
      );
    });
    root.append(legend);
  }
  return root;
}
