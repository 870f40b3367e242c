// What every browser scenario shares. A scenario is run as
//   node frontend/e2e/{name}.mjs {playwright-core folder} {context.json}
// by the browser tests program, which started what the scenario needs and wrote the context
// (at least "pages", the test host's pages address, and "launchKey"). `runScenario` opens one
// headless Chromium for the whole file, its pages handed the launch key as the test host's pages
// take it (`handHostKey`); each `check` prints "PASS name" or "FAIL name: why", and
// the last line, "E2E DONE {passed} {failed}", is the verdict the program reads. Besides each
// check's own judgement, a scenario fails on any request to a host other than 127.0.0.1, on the
// launch key in any address, on any "securitypolicyviolation" and on any page error.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(import.meta.url);

function describe(failure) {
  if (failure instanceof Error) return failure.message.split("\n")[0];
  return typeof failure === "string" ? failure : JSON.stringify(failure);
}

/// Runs `body(scenario)` in a fresh browser over the context the command line names, and ends the
/// process with the verdict. `scenario` has: context; browser; page (a page of its own, already
/// watched); open(hash) (the pages' index at `hash`, once the frame has drawn it); watch(page) for
/// further pages; check(name, fn); requests (every address the pages asked for); screenshot(name,
/// p = page), which keeps what `p` shows as {context.artifacts}/{name}.png for a person to look at.
export async function runScenario(body) {
  const [, , playwrightFolder, contextFile] = process.argv;
  const { chromium } = require(join(playwrightFolder));
  const context = JSON.parse(readFileSync(contextFile, "utf8"));
  let passed = 0;
  let failed = 0;
  const report = (name, why) => {
    if (why === null) passed += 1;
    else failed += 1;
    console.log(why === null ? `PASS ${name}` : `FAIL ${name}: ${why.replace(/\n/g, " ")}`);
  };
  const requests = [];
  const troubles = [];
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  try {
    const browserContext = await browser.newContext({ viewport: { width: 1024, height: 640 } });
    await handHostKey(browserContext, context.pages, context.launchKey);
    const watch = async (page) => {
      page.on("request", (request) => {
        const url = request.url();
        requests.push(url);
        let host = null;
        try {
          const parsed = new URL(url);
          host = parsed.protocol === "data:" || parsed.protocol === "blob:" ? "127.0.0.1" : parsed.hostname;
        } catch {
          host = url;
        }
        if (host !== "127.0.0.1") troubles.push(`a request left 127.0.0.1: ${url}`);
        if (context.launchKey && (url.includes(context.launchKey) || url.includes(encodeURIComponent(context.launchKey)))) {
          troubles.push(`the launch key is in an address: ${url.replace(context.launchKey, "{key}")}`);
        }
      });
      page.on("pageerror", (error) => troubles.push(`page error: ${describe(error)}`));
      await page.exposeBinding("qvrE2eViolation", (_source, text) => troubles.push(`policy violation: ${text}`));
      await page.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (e) =>
          window.qvrE2eViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} at ${e.sourceFile}:${e.lineNumber}`),
        );
      });
      return page;
    };
    const page = await watch(await browserContext.newPage());
    const open = async (hash = "") => {
      await page.goto(new URL("/index.html" + hash, context.pages).href);
      await page.waitForFunction(() => document.getElementById("sidebar") !== null);
      return page;
    };
    const check = async (name, fn) => {
      const before = troubles.length;
      try {
        await fn();
        report(name, troubles.length > before ? troubles.slice(before).join("; ") : null);
      } catch (e) {
        report(name, describe(e));
      }
    };
    const screenshot = (name, p = page) => p.screenshot({ path: join(context.artifacts, `${name}.png`), fullPage: true });
    await body({ context, browser, browserContext, page, open, watch, check, requests, screenshot });
    report("no foreign request, no key in an address, no policy violation, no page error", troubles.length === 0 ? null : troubles.join("; "));
  } catch (e) {
    report("scenario", describe(e));
  } finally {
    await browser.close();
  }
  console.log(`E2E DONE ${passed} ${failed}`);
  process.exit(0);
}

/// Hands `key` to every page of the test host's origin (`pages`) that `browserContext` opens, as
/// the page's IPC module reads it, before the page's own scripts run; pages of other origins get
/// nothing. Never in an address.
export function handHostKey(browserContext, pages, key) {
  return browserContext.addInitScript(
    ({ origin, key }) => {
      if (window.location.origin === origin) globalThis.qvrHostKey = key;
    },
    { origin: new URL(pages).origin, key },
  );
}

/// The headers the test host's pages send with every call, to the host and to the local API:
/// the launch key as the bearer token, the pages' origin and the front end's "x-requested-with";
/// then `more`.
export function hostHeaders(context, more = {}) {
  return {
    authorization: `Bearer ${context.launchKey}`,
    "x-requested-with": "qzd",
    origin: new URL(context.pages).origin,
    ...more,
  };
}

/// Waits until the screen's heading reads `text`.
export async function headingIs(page, text) {
  await page.waitForFunction((want) => document.getElementById("route-heading")?.textContent === want, text);
}

/// Throws "what: `actual` is not `expected`" unless the two are equal as JSON.
export function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: ${JSON.stringify(actual)} is not ${JSON.stringify(expected)}`);
  }
}

// The lines the browser test writes on the scenario's standard input, each taken by the oldest
// waiting `askFixture`.
let fixtureLines = null;
const fixtureWaiters = [];
const fixtureBacklog = [];

/// Prints `line` for the browser test, which acts on it (a second launch, the address a sign-in
/// opened), and resolves with the next line the test writes back.
export function askFixture(line) {
  if (fixtureLines === null) {
    fixtureLines = createInterface({ input: process.stdin });
    fixtureLines.on("line", (text) => {
      const waiter = fixtureWaiters.shift();
      if (waiter) waiter(text);
      else fixtureBacklog.push(text);
    });
  }
  const answer = fixtureBacklog.length > 0 ? Promise.resolve(fixtureBacklog.shift()) : new Promise((resolve) => fixtureWaiters.push(resolve));
  if (line !== null) console.log(line);
  return answer;
}

/// Calls shell command `name` with `args` beside the page, over the test host's bridge; gives the
/// status and the parsed answer.
export async function hostCommand(context, name, args = {}, window = "main") {
  const answer = await fetch(new URL(`/ipc/${name}?window=${encodeURIComponent(window)}`, context.pages), {
    method: "POST",
    headers: hostHeaders(context, { "content-type": "application/json" }),
    body: JSON.stringify(args),
  });
  const text = await answer.text();
  return { status: answer.status, value: text === "" ? null : JSON.parse(text) };
}

/// Whether a request's address is the bridge's call of command `name`.
export function isCommand(url, name) {
  try {
    return decodeURIComponent(new URL(url).pathname) === `/ipc/${name}`;
  } catch {
    return false;
  }
}

/// The local API as another client calls it: `call(method, path, body)` in library `ctx.owner`
/// with the launch key as a bearer, from the pages' origin as the API's browser-write guard
/// wants it; resolves with the parsed answer and throws with the status and body of a refusal.
export function localApi(ctx) {
  return async (method, path, body) => {
    const answer = await fetch(`http://127.0.0.1:${ctx.apiPort}/v1${path}${path.includes("?") ? "&" : "?"}owner=${ctx.owner}`, {
      method,
      headers: hostHeaders(ctx, { "content-type": "application/json" }),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
    return text === "" ? null : JSON.parse(text);
  };
}
