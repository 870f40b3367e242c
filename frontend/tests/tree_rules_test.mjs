import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import test from "node:test";

import { kAllowedMark, maskScript, scanSource, scanTree } from "./tree_rules.mjs";

test("the front end keeps every rule", () => {
  assert.deepEqual(scanTree(fileURLToPath(new URL("../app", import.meta.url))), []);
});

test("each way of breaking a rule is found, at its line", () => {
  const cases = [
    ["js/a.js", "x();\neval(text);", "eval", 2],
    ["js/a.js", "(0, globalThis.eval)(text);", "eval", 1],
    ["js/a.js", "window.eval\n(text);", "eval", 1],
    ["js/a.js", "const run = new Function('a', body);", "Function constructor", 1],
    ["js/a.js", "const run = Function(body);", "Function constructor", 1],
    ["js/a.js", 'setTimeout("tick()", 10);', "string timer", 1],
    ["js/a.js", "setInterval( 'tick()', 10);", "string timer", 1],
    ["js/a.js", "setTimeout(`tick(${n})`, 10);", "string timer", 1],
    ["js/a.js", "node.innerHTML = name;", "innerHTML", 1],
    ["js/a.js", "node . outerHTML = name;", "innerHTML", 1],
    ["js/a.js", 'node["innerHTML"] = name;', "innerHTML", 1],
    ["js/a.js", 'node.insertAdjacentHTML("beforeend", name);', "insertAdjacentHTML", 1],
    ["js/a.js", "document.write(name);", "document.write", 1],
    ["js/a.js", "document.writeln(name);", "document.write", 1],
    ["js/a.js", 'button.setAttribute("onclick", code);', "inline handler", 1],
    ["js/a.js", "const t = `${eval(x)}`;", "eval", 1],
    ["js/a.js", "const t = `a ${`b ${node.innerHTML}`}`;", "innerHTML", 1],
    ["index.html", '<p>\n<button onclick="go()">Go</button>', "inline handler", 2],
    ["index.html", "<body\n  onload = go()>", "inline handler", 1],
    ["index.html", '<a href="javascript:go()">Go</a>', "script address", 1],
    ["index.html", "<head>\n<script>\nwindow.eval(x);\n</script>", "eval", 3],
    ["icons/a.svg", '<svg onload="go()"></svg>', "inline handler", 1],
  ];
  for (const [file, text, rule, line] of cases) {
    assert.deepEqual(
      scanSource(file, text).map((f) => [f.rule, f.line]),
      [[rule, line]],
      text,
    );
  }
});

test("words in comments and texts, and look-alike names, break no rule", () => {
  const cases = [
    ["js/a.js", '// eval(x) and node.innerHTML are never used\nsay("eval ran");'],
    ["js/a.js", "/* new Function(x)\n document.write(y) */ run();"],
    ["js/a.js", "const text = `eval(${n}) came`;"],
    ["js/a.js", "evaluate(x); medieval(y); node.textContent = name; setTimeout(tick, 10);"],
    ["js/a.js", 'events.onmessage = (e) => show(e); el.setAttribute("aria-label", "onclick");'],
    ["js/a.js", "const quote = \"it's\"; const other = 'say \"eval(x)\"';"],
    ["index.html", '<p class="once">Quorvia</p><button data-on="x">Go</button>'],
    ["css/app.css", "a { content: 'eval(x)'; }"],
  ];
  for (const [file, text] of cases) assert.deepEqual(scanSource(file, text), [], text);
});

test("the self-test's eval probe is allowed on its marked line in its own file only", () => {
  const probe = `ok = (0, globalThis.eval)("true"); // ${kAllowedMark}`;
  assert.deepEqual(scanSource("js/selftest.js", probe), []);
  assert.deepEqual(scanSource("js/other.js", probe).map((f) => f.rule), ["eval"]);
  assert.deepEqual(scanSource("js/selftest.js", `eval(x);\n${probe}`).map((f) => f.line), [1]);
  assert.deepEqual(
    scanSource("js/selftest.js", `node.innerHTML = x; // ${kAllowedMark}`).map((f) => f.rule),
    ["innerHTML"],
    "the mark excuses the probe's eval, no other rule",
  );
});

test("masking keeps code and line numbers and blanks only the insides of texts", () => {
  const text = "a('x\\'y', `t${b('z')}u`) // c\n/* d\n e */ f";
  const masked = maskScript(text);
  assert.equal(masked.split("\n").length, 3);
  assert.match(masked, /^a\(' {4}', ` {1}\$\{b\(' '\)\} {1}`\)/);
  assert.match(masked, /f$/);
  assert.doesNotMatch(masked, /[cde]\b/);
});
