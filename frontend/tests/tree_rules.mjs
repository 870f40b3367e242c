// The rules every file of the front end keeps, checked over its source: no text run as code
// (eval, the Function constructor, timers given a text), no inline event handlers or script
// addresses in the pages, and no markup made from text (innerHTML and its kin). Scripts are read
// with their comments removed and the insides of their string literals blanked, so that a rule's
// word in a sentence does not count and one hidden in a template's ${…} still does.

import { readdirSync, readFileSync } from "node:fs";
import { join, relative, sep } from "node:path";

/// The one place a rule may be broken: the self-test's probe that the page's policy refuses eval,
/// on the line that carries this mark.
export const kAllowedMark = "tree-rules: the policy's own probe";
const kAllowedFile = "js/selftest.js";
const kAllowedRule = "eval";

const kScriptRules = [
  { rule: "eval", pattern: /\beval\b/ },
  { rule: "Function constructor", pattern: /\bFunction\s*\(/ },
  { rule: "string timer", pattern: /\bset(?:Timeout|Interval|Immediate)\s*\(\s*["'`]/ },
  { rule: "innerHTML", pattern: /\.\s*(?:inner|outer)HTML\b|\[\s*["'`](?:inner|outer)HTML/ },
  { rule: "insertAdjacentHTML", pattern: /\binsertAdjacentHTML\b/ },
  { rule: "document.write", pattern: /\bdocument\s*\.\s*write(?:ln)?\b/ },
];
// Read on the raw text, since the rule's word is inside a string.
const kRawScriptRules = [
  { rule: "inline handler", pattern: /\bsetAttribute\s*\(\s*["'`]on[a-z]|\bsetAttributeNS\s*\([^,]*,\s*["'`]on[a-z]/i },
  { rule: "innerHTML", pattern: /\[\s*["'`](?:inner|outer)HTML["'`]\s*\]/ },
];
// Over the whole page, since a tag may span lines; a finding is at the line its tag begins.
const kPageRules = [
  { rule: "inline handler", pattern: /<[a-z][^>]*\son[a-z]+\s*=/gi },
  { rule: "script address", pattern: /\b(?:href|src|action|formaction)\s*=\s*["']?\s*javascript:/gi },
];

/// `text` with comments gone and every string literal's inside turned to spaces (quotes kept),
/// line breaks kept so that line numbers stay; a template's ${…} is kept as code. Regular
/// expression literals are read as code.
export function maskScript(text) {
  let out = "";
  const stack = []; // the brace depths at which a template's ${ began
  let depth = 0;
  let i = 0;
  const blank = (c) => (c === "\n" ? "\n" : " ");
  const template = () => {
    // inside a template literal, from just after its opening quote or a "}" that ends a ${…}
    while (i < text.length) {
      const c = text[i];
      if (c === "\\") {
        out += " " + blank(text[i + 1] ?? "");
        i += 2;
      } else if (c === "`") {
        out += "`";
        i += 1;
        return;
      } else if (c === "$" && text[i + 1] === "{") {
        out += "${";
        i += 2;
        stack.push(depth);
        depth += 1;
        return;
      } else {
        out += blank(c);
        i += 1;
      }
    }
  };
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "/" && next === "/") {
      while (i < text.length && text[i] !== "\n") i += 1;
    } else if (c === "/" && next === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += text.slice(i, stop).replace(/[^\n]/g, " ");
      i = stop;
    } else if (c === '"' || c === "'") {
      out += c;
      i += 1;
      while (i < text.length && text[i] !== c && text[i] !== "\n") {
        if (text[i] === "\\") {
          out += " ";
          i += 1;
        }
        out += blank(text[i] ?? "");
        i += 1;
      }
      out += text[i] ?? "";
      i += 1;
    } else if (c === "`") {
      out += "`";
      i += 1;
      template();
    } else if (c === "{") {
      depth += 1;
      out += c;
      i += 1;
    } else if (c === "}") {
      depth -= 1;
      i += 1;
      if (stack.length > 0 && stack[stack.length - 1] === depth) {
        stack.pop();
        out += "}";
        template();
      } else {
        out += "}";
      }
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

function findings(rules, text, raw, file) {
  const found = [];
  const masked = text.split("\n");
  const lines = raw.split("\n");
  masked.forEach((line, index) => {
    for (const { rule, pattern } of rules) {
      if (!pattern.test(line)) continue;
      const allowed = file === kAllowedFile && rule === kAllowedRule && lines[index].includes(kAllowedMark);
      if (!allowed) found.push({ file, line: index + 1, rule });
    }
  });
  return found;
}

function pageFindings(file, text) {
  const found = [];
  for (const { rule, pattern } of kPageRules) {
    for (const match of text.matchAll(pattern)) found.push({ file, line: text.slice(0, match.index).split("\n").length, rule });
  }
  return found;
}

function scriptFindings(file, text) {
  return [...findings(kScriptRules, maskScript(text), text, file), ...findings(kRawScriptRules, text, text, file)];
}

/// What breaks the rules in the file `file` (its path under the front end's folder, "/"
/// separated) of text `text`: {file, line, rule} for each line and rule.
export function scanSource(file, text) {
  if (file.endsWith(".js") || file.endsWith(".mjs")) return scriptFindings(file, text);
  if (file.endsWith(".html") || file.endsWith(".htm")) {
    const found = pageFindings(file, text);
    // Inline scripts are scripts too, at their own lines.
    for (const match of text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)) {
      const before = text.slice(0, match.index + match[0].indexOf(">") + 1).split("\n").length - 1;
      for (const f of scriptFindings(file, match[1])) found.push({ ...f, line: f.line + before });
    }
    return found;
  }
  if (file.endsWith(".svg")) return pageFindings(file, text);
  return [];
}

/// Every finding of every file under `root`.
export function scanTree(root) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) found.push(...scanSource(relative(root, path).split(sep).join("/"), readFileSync(path, "utf8")));
    }
  };
  walk(root);
  return found;
}
