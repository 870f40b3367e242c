// One member of a JSON text changed in place, every other byte of the text kept as it was. A
// document's members are edited this way rather than parsed and written again, since JavaScript
// would round their 64-bit ids and respell their numbers.

/// A text that is not the JSON object the edit expects.
export class JsonEditError extends Error {
  constructor(message) {
    super(message);
    this.name = "JsonEditError";
  }
}

const kSpace = new Set([" ", "\t", "\n", "\r"]);

function skipSpace(text, at) {
  while (at < text.length && kSpace.has(text[at])) at += 1;
  return at;
}

// The end of the string that starts at `at` (its opening quote), past its closing quote.
function stringEnd(text, at) {
  for (let i = at + 1; i < text.length; i += 1) {
    if (text[i] === "\\") i += 1;
    else if (text[i] === '"') return i + 1;
  }
  throw new JsonEditError("a string is not closed");
}

// The end of the value that starts at `at`. Objects and arrays are skipped by counting their
// brackets outside strings, so no depth of nesting recurses.
function valueEnd(text, at) {
  const first = text[at];
  if (first === '"') return stringEnd(text, at);
  if (first === "{" || first === "[") {
    let depth = 0;
    for (let i = at; i < text.length; i += 1) {
      const c = text[i];
      if (c === '"') i = stringEnd(text, i) - 1;
      else if (c === "{" || c === "[") depth += 1;
      else if (c === "}" || c === "]") {
        depth -= 1;
        if (depth === 0) return i + 1;
      }
    }
    throw new JsonEditError("an object or array is not closed");
  }
  let i = at;
  while (i < text.length && !kSpace.has(text[i]) && text[i] !== "," && text[i] !== "}" && text[i] !== "]") i += 1;
  if (i === at) throw new JsonEditError(`no value at offset ${at}`);
  return i;
}

// The span {start, end} of member `key`'s value in the object opening at `open`, or
// {missing: true, close, empty} when it has none (`close` the index of its "}"). Of a name given
// twice the last counts, as readers take it.
function memberSpan(text, open, key) {
  let at = skipSpace(text, open + 1);
  if (text[at] === "}") return { missing: true, close: at, empty: true };
  let found = null;
  for (;;) {
    if (text[at] !== '"') throw new JsonEditError(`a member name is expected at offset ${at}`);
    const nameEnd = stringEnd(text, at);
    const name = JSON.parse(text.slice(at, nameEnd));
    at = skipSpace(text, nameEnd);
    if (text[at] !== ":") throw new JsonEditError(`":" is expected at offset ${at}`);
    const start = skipSpace(text, at + 1);
    const end = valueEnd(text, start);
    if (name === key) found = { start, end };
    at = skipSpace(text, end);
    if (text[at] === "}") return found ?? { missing: true, close: at, empty: false };
    if (text[at] !== ",") throw new JsonEditError(`"," or "}" is expected at offset ${at}`);
    at = skipSpace(text, at + 1);
  }
}

/// `text` with the member at `path` (a list of keys from the top object down) set to `value`
/// (written as JSON): its value replaced where it is, or, when the last key is missing, the member
/// added at the end of its object. Throws a JsonEditError when the text or a parent on the path is
/// not an object.
export function setMember(text, path, value) {
  if (path.length === 0) throw new JsonEditError("no member is named");
  let open = skipSpace(text, 0);
  if (text[open] !== "{") throw new JsonEditError("the text is not a JSON object");
  for (let i = 0; i < path.length - 1; i += 1) {
    const span = memberSpan(text, open, path[i]);
    if (span.missing || text[span.start] !== "{") throw new JsonEditError(`${path.slice(0, i + 1).join(".")} is not an object`);
    open = span.start;
  }
  const key = path[path.length - 1];
  const written = JSON.stringify(value);
  const span = memberSpan(text, open, key);
  if (!span.missing) return text.slice(0, span.start) + written + text.slice(span.end);
  const member = `${JSON.stringify(key)}: ${written}`;
  return text.slice(0, span.close) + (span.empty ? member : `, ${member}`) + text.slice(span.close);
}

/// Whether `text` holds an object at `path`.
export function hasObject(text, path) {
  try {
    let open = skipSpace(text, 0);
    if (text[open] !== "{") return false;
    for (const key of path) {
      const span = memberSpan(text, open, key);
      if (span.missing || text[span.start] !== "{") return false;
      open = span.start;
    }
    return true;
  } catch {
    return false;
  }
}
