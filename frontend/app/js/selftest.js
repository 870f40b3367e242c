// The self-test a first launch asks for with the argument "selftest:{json}": the JSON names checks
// (data, never code), each of which calls the shell's real commands and judges their answers. Each
// check ends in one console line, "SELFTEST PASS {name}" or "SELFTEST FAIL {name}: {why}", and
// the run in "SELFTEST DONE {passed} {failed}"; the lines are also shown on the page.
//
//   {"checks":[{"check":"host_info","expect":{…}},
//              {"check":"library_list","expect":[{…},…]},
//              {"check":"recovery_save","id":"…","path":"…","bytes64":"…"},
//              {"check":"folder_read","path":"…","bytes64":"…"},
//              {"check":"query_read","read":{connection,query,limits?},"password":"…","rows":N},
//              {"check":"policy"}]}
//
// or {"scenario":"walk",…}: the first steps of a person, in order (selftest_walk.js);
// {"scenario":"windows",…}: the other windows opened by their commands (selftest_windows.js);
// {"scenario":"report",…}: a bar chart and a table saved and drawn again (selftest_report.js).

import { errorText } from "./errors.js";
import { runWalk } from "./selftest_walk.js";
import { runWindows } from "./selftest_windows.js";

export const kSelfTestPrefix = "selftest:";

/// How long a check waits for what it needs and does not see: the last message of a read after
/// its answer, or the policy's refusal of an inline script.
const kSettleMs = 5000;

/// `promise` or, after `ms`, nothing; the timer goes with the promise.
async function within(promise, ms) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((resolve) => (timer = setTimeout(resolve, ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

// A value or failure as the line shows it: a refused command as "code: message".
const shown = errorText;

function fail(why) {
  throw new Error(why);
}

/// Whether `actual` holds everything `expected` does: equal scalars, the members `expected` names
/// (others are ignored) and arrays of the same length, item by item.
export function holds(actual, expected) {
  if (Array.isArray(expected)) {
    return Array.isArray(actual) && actual.length === expected.length && expected.every((e, i) => holds(actual[i], e));
  }
  if (expected !== null && typeof expected === "object") {
    return (
      actual !== null &&
      typeof actual === "object" &&
      !Array.isArray(actual) &&
      Object.keys(expected).every((key) => key in actual && holds(actual[key], expected[key]))
    );
  }
  return actual === expected;
}

function bytesOf(base64) {
  if (typeof base64 !== "string") fail("bytes64 is not a text");
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function sameBytes(a, b) {
  if (!(a instanceof Uint8Array)) return `the answer is ${shown(a)}, not bytes`;
  if (a.length !== b.length) return `${a.length} bytes came, ${b.length} were expected`;
  const at = a.findIndex((byte, i) => byte !== b[i]);
  return at < 0 ? null : `byte ${at} is ${a[at]}, ${b[at]} was expected`;
}

async function answerHolds(io, command, wanted) {
  const answer = await io.invoke(command);
  if (wanted.expect !== undefined && !holds(answer, wanted.expect)) {
    fail(`the answer ${shown(answer)} does not hold ${shown(wanted.expect)}`);
  }
  return answer;
}

const checks = {
  async host_info(io, wanted) {
    const info = await answerHolds(io, "host_info", wanted);
    if (typeof info.localApi !== "string" || !info.localApi.startsWith("http://127.0.0.1:")) {
      fail(`the local API is at ${shown(info.localApi)}`);
    }
    if (typeof info.launchKey !== "string" || info.launchKey === "") fail("no launch key");
  },

  async library_list(io, wanted) {
    await answerHolds(io, "library_list", wanted);
  },

  // The copy goes as raw bytes with its id and path in headers and must come back whole.
  async recovery_save(io, wanted) {
    const bytes = bytesOf(wanted.bytes64);
    const saved = await io.invoke("recovery_save", bytes, {
      "x-qvr-id": wanted.id,
      "x-qvr-path": encodeURIComponent(wanted.path),
    });
    if (saved !== null) fail(`recovery_save answered ${shown(saved)}`);
    const listed = (await io.invoke("recovery_list")).find((record) => record.id === wanted.id);
    if (!listed) fail(`recovery_list does not list ${wanted.id}`);
    if (listed.path !== wanted.path) fail(`the copy's path is ${shown(listed.path)}`);
    const differs = sameBytes(await io.invoke("recovery_read", { id: wanted.id }), bytes);
    if (differs) fail(`recovery_read: ${differs}`);
  },

  async folder_read(io, wanted) {
    const differs = sameBytes(await io.invoke("folder_read", { path: wanted.path }), bytesOf(wanted.bytes64));
    if (differs) fail(differs);
  },

  // Every row arrives over the channel, "done" on the last message alone.
  async query_read(io, wanted) {
    const messages = [];
    let lastCame;
    const last = new Promise((resolve) => {
      lastCame = resolve;
    });
    const rows = io.channel((message) => {
      messages.push(message);
      if (message.done) lastCame();
    });
    const connectionId = wanted.read?.connection?.connectionId;
    try {
      if (wanted.password !== undefined) await io.invoke("secret_set", { connectionId, password: wanted.password });
      const summary = await io.invoke("query_read", { read: wanted.read, onRows: rows });
      await within(last, io.settleMs ?? kSettleMs);
      const lines = messages.reduce((n, m) => n + m.ndjson.split("\n").filter((line) => line !== "").length, 0);
      const done = messages.map((m) => m.done === true);
      if (done.length === 0 || !done[done.length - 1]) fail(`the last of ${messages.length} messages is not "done"`);
      if (done.indexOf(true) !== done.length - 1) fail('"done" came before the last message');
      if (summary.rows !== wanted.rows) fail(`the read answered ${summary.rows} rows, ${wanted.rows} were expected`);
      if (lines !== wanted.rows) fail(`${lines} rows came over the channel, ${wanted.rows} were expected`);
      if (messages[messages.length - 1].rows !== wanted.rows) fail(`the last message counts ${messages.at(-1).rows} rows`);
    } finally {
      rows.close();
      if (wanted.password !== undefined) await io.invoke("secret_clear", { connectionId }).catch(() => {});
    }
  },

  // The page's policy: a script the page adds without a hash in the policy does not run, and
  // text is never run as code.
  async policy(io) {
    const doc = io.document;
    const refused = new Promise((resolve) =>
      doc.addEventListener("securitypolicyviolation", resolve, { once: true }),
    );
    const probe = doc.createElement("script");
    probe.textContent = "window.qvrSelfTestInlineRan = true;";
    doc.head.append(probe);
    await within(refused, io.settleMs ?? kSettleMs);
    probe.remove();
    if (globalThis.qvrSelfTestInlineRan === true) fail("an inline script without a hash ran");
    let evaluated = false;
    try {
      evaluated = (0, globalThis.eval)("true"); // tree-rules: the policy's own probe
    } catch (e) {
      if (!(e instanceof EvalError)) fail(`eval threw ${e?.name}, not EvalError`);
    }
    if (evaluated) fail("eval ran");
  },
};

/// Runs the scenario `text` (the argument after "selftest:") with `io`: `invoke` and `channel`
/// as ipc.js gives them, `say` for each line, `document` for the policy's check, `connectApi` and
/// `location` for the walk and, for tests, `settleMs` instead of the waits' usual bound. Resolves
/// with the counts of passed and failed checks.
export async function runSelfTest(text, io) {
  let passed = 0;
  let failed = 0;
  const report = (name, why) => {
    if (why === null) passed += 1;
    else failed += 1;
    io.say(why === null ? `SELFTEST PASS ${name}` : `SELFTEST FAIL ${name}: ${why}`);
  };
  let scenario;
  try {
    scenario = JSON.parse(text);
    if (scenario?.scenario === "walk") {
      await runWalk({ ...io, shown }, scenario, report);
      scenario = { checks: [] };
    } else if (scenario?.scenario === "approvals") {
      await (await import("./selftest_approvals.js")).runApprovals(io, scenario, report);
      scenario = { checks: [] };
    } else if (scenario?.scenario === "workbench") {
      await (await import("./selftest_workbench.js")).runWorkbench(io, scenario, report);
      scenario = { checks: [] };
    } else if (scenario?.scenario === "windows") {
      await runWindows(io, scenario, report);
      scenario = { checks: [] };
    } else if (scenario?.scenario === "report") {
      await (await import("./selftest_report.js")).runReport(io, scenario, report);
      scenario = { checks: [] };
    } else if (scenario?.scenario !== undefined) {
      fail(`no such scenario: ${shown(scenario.scenario)}`);
    } else if (!Array.isArray(scenario?.checks)) {
      fail('the scenario has no "checks" array');
    }
  } catch (e) {
    report("selftest", shown(e));
    scenario = { checks: [] };
  }
  for (const wanted of scenario.checks) {
    const name = typeof wanted?.check === "string" ? wanted.check : shown(wanted);
    const check = Object.hasOwn(checks, name) ? checks[name] : null;
    if (check === null) {
      report(name, "no such check");
      continue;
    }
    try {
      await check(io, wanted);
      report(name, null);
    } catch (e) {
      report(name, shown(e));
    }
  }
  io.say(`SELFTEST DONE ${passed} ${failed}`);
  return { passed, failed };
}
