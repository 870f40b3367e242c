// The pieces of a QVQL script as the Workbench's editor colours them. The pieces cover the text
// exactly, in order, so the layer drawn from them under the editor lines up with its characters;
// a piece left open at the end (a name, text or comment) runs to the end.

const kKeywords = new Set([
  "ADD", "ALL", "AND", "AS", "ASC", "BETWEEN", "BY", "CASE", "CAST", "CREATE", "CROSS", "DECLARE", "DELETE", "DESC",
  "DISTINCT", "DROP", "ELSE", "END", "EXCEPT", "EXEC", "EXISTS", "FALSE", "FROM", "FULL", "GO", "GROUP", "HAVING",
  "IN", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "LEFT", "LIKE", "NOT", "NULL", "ON", "OR", "ORDER",
  "OUTER", "OVER", "PARTITION", "PRINT", "REPLAY", "RIGHT", "SELECT", "SET", "TABLE", "THEN", "TOP", "TRUE", "UNION",
  "UPDATE", "VALUES", "WHEN", "WHERE", "WITH",
]);

/// The pieces of `text`: [{kind, text}], kind one of "keyword", "name" ([…], "]]" inside),
/// "string" ('…', "''" inside), "number", "comment" (-- to the line's end, /* … */), "variable"
/// (@name), "temp" (#name), "plain".
export function qvqlTokens(text) {
  const pieces = [];
  const push = (kind, from, to) => {
    if (to <= from) return;
    const last = pieces[pieces.length - 1];
    if (kind === "plain" && last?.kind === "plain") last.text += text.slice(from, to);
    else pieces.push({ kind, text: text.slice(from, to) });
  };
  const quoted = (from, close) => {
    let i = from + 1;
    for (;;) {
      const at = text.indexOf(close, i);
      if (at < 0) return text.length;
      if (text[at + 1] === close) i = at + 2;
      else return at + 1;
    }
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "[") {
      const end = quoted(i, "]");
      push("name", i, end);
      i = end;
    } else if (c === "'") {
      const end = quoted(i, "'");
      push("string", i, end);
      i = end;
    } else if (c === "-" && text[i + 1] === "-") {
      const at = text.indexOf("\n", i);
      const end = at < 0 ? text.length : at;
      push("comment", i, end);
      i = end;
    } else if (c === "/" && text[i + 1] === "*") {
      const at = text.indexOf("*/", i + 2);
      const end = at < 0 ? text.length : at + 2;
      push("comment", i, end);
      i = end;
    } else if (/[0-9]/.test(c) || (c === "." && /[0-9]/.test(text[i + 1] ?? ""))) {
      const match = /^[0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?/.exec(text.slice(i, i + 64));
      const end = i + (match ? match[0].length : 1);
      push("number", i, end);
      i = end;
    } else if (/[A-Za-z_@#]/.test(c)) {
      const match = /^[@#]?[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i, i + 256));
      const end = i + (match ? match[0].length : 1);
      const word = text.slice(i, end);
      let kind = "plain";
      if (c === "@") kind = "variable";
      else if (c === "#") kind = "temp";
      else if (kKeywords.has(word.toUpperCase())) kind = "keyword";
      push(kind, i, end);
      i = end;
    } else {
      push("plain", i, i + 1);
      i += 1;
    }
  }
  return pieces;
}
