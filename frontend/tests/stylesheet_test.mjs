import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";

// The rules of a stylesheet that nest in another: a rule left open swallows every rule after it
// (the browser reads them as nested and matches none of them where they were meant to apply).
function nestedRules(text) {
  const css = text.replace(/\/\*[\s\S]*?\*\//g, (comment) => comment.replace(/[^\n]/g, " "));
  const open = [];
  const found = [];
  let line = 1;
  let start = 0;
  for (let i = 0; i < css.length; i += 1) {
    const c = css[i];
    if (c === "\n") line += 1;
    if (c === "{") {
      const selector = css.slice(start, i).trim();
      const inside = open.at(-1);
      if (inside && !/^@(media|supports|layer|container)\b/.test(inside.selector)) {
        found.push(`line ${line}: "${selector}" inside "${inside.selector}" of line ${inside.line}`);
      }
      open.push({ selector, line });
      start = i + 1;
    } else if (c === "}") {
      if (open.pop() === undefined) found.push(`line ${line}: a "}" closes nothing`);
      start = i + 1;
    } else if (c === ";" && open.length > 0) {
      start = i + 1;
    }
  }
  for (const rule of open) found.push(`line ${rule.line}: "${rule.selector}" is never closed`);
  return found;
}

test("the stylesheet's rules are each closed before the next begins", () => {
  const cases = [
    ["a { color: red; }\nb { color: blue; }", []],
    ["@media (max-width: 600px) {\n  a { color: red; }\n}", []],
    ["a {\n  color: red;\n\n/* b */\nb { color: blue; }", ['line 5: "b" inside "a" of line 1', 'line 1: "a" is never closed']],
    ["a { color: red; }\n}", ['line 2: a "}" closes nothing']],
  ];
  for (const [css, found] of cases) assert.deepEqual(nestedRules(css), found, css);
  const sheet = readFileSync(new URL("../app/css/app.css", import.meta.url), "utf8");
  assert.deepEqual(nestedRules(sheet), []);
});
