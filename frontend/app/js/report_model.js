// A report's definition as the Reports screen reads and writes it. The definition is a free JSON
// document that other programs write too, so the screen edits a copy of it in place and touches
// only the members it knows (frontend/README.md lists them); everything else it holds is saved
// back as it came. Pure functions: no page, no network.

/// The kinds of visual the screen draws, as "visualType" names them.
export const kVisualTypes = ["bar", "line", "table"];
/// The aggregates a value may take, as "aggregate" names them, with the QVQL function of each.
export const kAggregates = { sum: "SUM", count: "COUNT", avg: "AVG", min: "MIN", max: "MAX" };
/// The most rows a visual's query asks for ("maxRows"): a chart of more bars shows nothing useful.
export const kVisualRowLimit = 1000;

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOr = (value, otherwise) => (typeof value === "string" ? value : otherwise);

/// `name` as a QVQL name in brackets, a "]" inside it doubled, so that any dataset or field name
/// (one holding "]", a quote or a keyword) is read as that name and never as more of the query.
export function quoteName(name) {
  return "[" + String(name).replaceAll("]", "]]") + "]";
}

/// A visual as the screen shows it: {datasetName, visualType, dimension (a field name or null),
/// values [{field, aggregate}]}. Members of another shape read as absent; a "visualType" missing
/// from the visual is taken from its "config", as other readers of definitions do.
export function readVisual(visual) {
  const v = isObject(visual) ? visual : {};
  const config = isObject(v.config) ? v.config : {};
  const fields = isObject(config.fields) ? config.fields : {};
  const dimension = isObject(fields.dimension) ? fields.dimension : Array.isArray(fields.dimension) ? fields.dimension[0] : null;
  const values = Array.isArray(fields.values) ? fields.values.filter(isObject) : [];
  return {
    datasetName: textOr(v.datasetName, ""),
    visualType: textOr(v.visualType, textOr(config.visualType, "")),
    dimension: isObject(dimension) && typeof dimension.field === "string" && dimension.field !== "" ? dimension.field : null,
    values: values.map((value) => ({ field: textOr(value.field, ""), aggregate: textOr(value.aggregate, "") })),
  };
}

/// Puts `shown` (as `readVisual` gives it) into `visual` (a visual object, changed in place): its
/// "datasetName", "visualType" and the "dimension" and "values" slots of "config"."fields". Any
/// other member of the visual, of its config and of each value is kept. Gives `visual`.
export function writeVisual(visual, shown) {
  visual.datasetName = shown.datasetName;
  visual.visualType = shown.visualType;
  if (!isObject(visual.config)) visual.config = {};
  if (!isObject(visual.config.fields)) visual.config.fields = {};
  const fields = visual.config.fields;
  if (shown.dimension === null) delete fields.dimension;
  else fields.dimension = { ...(isObject(fields.dimension) ? fields.dimension : {}), field: shown.dimension };
  const before = Array.isArray(fields.values) ? fields.values : [];
  fields.values = shown.values.map((value, i) => ({
    ...(isObject(before[i]) ? before[i] : {}),
    field: value.field,
    aggregate: value.aggregate,
  }));
  return visual;
}

/// A new visual of `type` over `datasetName`.
export function newVisual(datasetName, type = "bar") {
  return writeVisual({}, { datasetName, visualType: type, dimension: null, values: [] });
}

/// The heading of a value's column: "Sum of amount".
export function valueLabel(value) {
  const word = { sum: "Sum", count: "Count", avg: "Average", min: "Minimum", max: "Maximum" }[value.aggregate] ?? value.aggregate;
  return `${word} of ${value.field}`;
}

function refused(message) {
  const failure = new Error(message);
  failure.code = "visual";
  return failure;
}

/// The QVQL query that gives a visual's rows: the dimension's values in order, each with its
/// aggregated values, or one row of totals without a dimension. Throws an Error with the code
/// "visual" and a sentence for a visual that names no dataset, no field or an aggregate there is
/// none of.
export function visualQuery(shown) {
  if (shown.datasetName === "") throw refused("Choose the dataset this visual shows.");
  const columns = [];
  if (shown.dimension !== null) columns.push(`${quoteName(shown.dimension)} AS [d]`);
  shown.values.forEach((value, i) => {
    if (value.field === "") throw refused("Choose the field of every value.");
    const call = Object.hasOwn(kAggregates, value.aggregate) ? kAggregates[value.aggregate] : null;
    if (call === null) throw refused(`There is no aggregate ${JSON.stringify(value.aggregate)}; choose one of ${Object.keys(kAggregates).join(", ")}.`);
    columns.push(`${call}(${quoteName(value.field)}) AS [v${i + 1}]`);
  });
  if (columns.length === 0) throw refused("Choose a category or a value to show.");
  let text = `SELECT ${columns.join(", ")} FROM ${quoteName(shown.datasetName)}`;
  if (shown.dimension !== null) text += ` GROUP BY ${quoteName(shown.dimension)} ORDER BY ${quoteName(shown.dimension)}`;
  return text;
}

/// The visuals of the definition's pages: [{page, index, visual}] in page order, each `visual` the
/// object inside the definition (so that writing it changes the definition).
export function pageVisuals(definition) {
  const pages = isObject(definition) && Array.isArray(definition.pages) ? definition.pages : [];
  const found = [];
  pages.forEach((page, p) => {
    if (!isObject(page) || !Array.isArray(page.visuals)) return;
    page.visuals.forEach((visual, index) => {
      if (isObject(visual)) found.push({ page: p, index, visual });
    });
  });
  return found;
}

/// The first page of `definition`, made when it has none; new visuals go there.
export function firstPage(definition) {
  if (!Array.isArray(definition.pages)) definition.pages = [];
  let page = definition.pages.find(isObject);
  if (page === undefined) {
    page = { name: "Page 1", visuals: [] };
    definition.pages.push(page);
  }
  if (!Array.isArray(page.visuals)) page.visuals = [];
  return page;
}

/// The drawable pieces of the print layout, in the order a page prints them: the header, the
/// body's items and the footer, each band followed by its children. Gives [{place ("header",
/// "body", "footer"), depth, kind ("chart" or "table"), visual (a chart box's) or table
/// ({datasetName, fields}: the table's group fields in order, each once)}].
export function printPieces(definition) {
  const print = isObject(definition) && isObject(definition.print) ? definition.print : null;
  if (print === null) return [];
  const pieces = [];
  const walk = (item, place, depth) => {
    if (!isObject(item)) return;
    if (item.kind === "table") {
      const fields = [];
      for (const group of Array.isArray(item.groups) ? item.groups : []) {
        for (const field of isObject(group) && Array.isArray(group.fields) ? group.fields : []) {
          if (typeof field === "string" && field !== "" && !fields.includes(field)) fields.push(field);
        }
      }
      pieces.push({ place, depth, kind: "table", table: { datasetName: textOr(item.datasetName, ""), fields } });
    } else {
      for (const box of Array.isArray(item.boxes) ? item.boxes : []) {
        if (isObject(box) && box.kind === "chart" && isObject(box.visual)) pieces.push({ place, depth, kind: "chart", visual: box.visual });
      }
    }
    for (const child of Array.isArray(item.children) ? item.children : []) walk(child, place, depth + 1);
  };
  if (isObject(print.header)) walk(print.header, "header", 0);
  for (const item of Array.isArray(print.body) ? print.body : []) walk(item, "body", 0);
  if (isObject(print.footer)) walk(print.footer, "footer", 0);
  return pieces;
}

/// The query of a print table: its group fields' distinct combinations in order.
export function printTableQuery(table) {
  if (table.datasetName === "") throw refused("This table names no dataset.");
  if (table.fields.length === 0) throw refused("This table groups by no field.");
  const names = table.fields.map(quoteName).join(", ");
  return `SELECT ${names} FROM ${quoteName(table.datasetName)} GROUP BY ${names} ORDER BY ${names}`;
}

/// The dataset names that the visuals and print pieces of `definition` use, each once.
export function usedDatasetNames(definition) {
  const names = new Set();
  for (const { visual } of pageVisuals(definition)) {
    const name = readVisual(visual).datasetName;
    if (name !== "") names.add(name);
  }
  for (const piece of printPieces(definition)) {
    const name = piece.kind === "table" ? piece.table.datasetName : readVisual(piece.visual).datasetName;
    if (name !== "") names.add(name);
  }
  return [...names];
}

/// Makes the definition's "datasets" name every dataset its visuals use, by the library's
/// `datasets` ([{name, datasetId}]): an entry already there for a name is kept as it is (its id
/// and any other member), a name the library lacks is left without one. Gives the definition.
export function bindDatasets(definition, datasets) {
  if (!Array.isArray(definition.datasets)) definition.datasets = [];
  const named = new Set(definition.datasets.filter(isObject).map((entry) => entry.datasetName));
  for (const name of usedDatasetNames(definition)) {
    if (named.has(name)) continue;
    const found = datasets.find((d) => d.name === name);
    if (found !== undefined) definition.datasets.push({ datasetName: name, datasetId: found.datasetId });
  }
  return definition;
}

/// A new report's definition.
export function newDefinition(name = "Untitled report") {
  return { reportName: name, kind: "dashboard", datasets: [], pages: [{ name: "Page 1", visuals: [] }] };
}

/// Where the public link of a report kept at `home` opens: {address(token)}, the "/public/{token}"
/// page of the web home that serves such reports, or {why} no web home serves them. A report of a
/// library on this computer ("library") is served by none: the local API shows no public page, and
/// the cloud's site knows only the cloud's reports ("cloud"), which need the cloud services.
export function publicLinkHome(info, home) {
  const site = info?.cloud?.siteOrigin;
  if (home === "cloud" && info?.localOnly !== true && typeof site === "string" && site !== "") {
    return { address: (token) => new URL("/public/" + encodeURIComponent(token), site).href };
  }
  if (home === "cloud") return { why: "Public links open on the cloud's web site, and this desktop works without the cloud services." };
  return { why: "No public link: a public link opens on a web site, and no web site serves the reports of a library on this computer. To share this report, download its report file." };
}
