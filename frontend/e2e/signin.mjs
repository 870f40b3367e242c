// The sign-in popup and About against the test host whose cloud is the fake, cloud mode "on". The
// popup offers the local profile form and "Sign in with your browser"; the address the host opens
// is played by a browser of its own (the system browser: the fake's names pinned to 127.0.0.1,
// its certificate taken), which the site sends back to the host's listener; "qvr://signed-in"
// then closes the popup. A second attempt brought back with the spent code shows the host's
// sentence for a refused redeem. A Workbench window for a cloud workspace's question asks the cloud
// through the program's proxy, and a redirect the cloud answers leads the page's call nowhere.
// About shows the version and that no update is required.

import { createServer } from "node:http";
import { createRequire } from "node:module";

import { askFixture, expectEqual, headingIs, isCommand, runScenario } from "./support.mjs";

const kExpired = "This sign-in has expired or was already used. Choose Sign in in the app again.";

await runScenario(async ({ context, page, check }) => {
  const { chromium } = createRequire(import.meta.url)(process.argv[2]);
  const popup = async () => {
    const address = new URL("/index.html?window=signin#/login?popup=1", context.pages).href;
    // The same address again is no new page: it is loaded afresh.
    if (page.url() === address) await page.reload();
    else await page.goto(address);
    await headingIs(page, "Sign in");
    await page.locator("#signin-browser").waitFor();
  };
  // The popup's error line, should the attempt fail before the host opens anything.
  const failed = async () => {
    const line = page.locator("#screen .message[data-kind=error]");
    await line.waitFor();
    throw new Error(`the popup says ${await line.textContent()}`);
  };
  const args = ["--host-resolver-rules=MAP *.quorvia.localhost 127.0.0.1"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const system = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const browsing = await (await system.newContext({ ignoreHTTPSErrors: true })).newPage();
  let spent = null;
  try {
    await check("the popup offers the local profile form and, with the cloud on, \"Sign in with your browser\"", async () => {
      await popup();
      expectEqual(await page.textContent("#signin-browser"), "Sign in with your browser", "the button");
      await page.locator("#signin-local #profile-form").waitFor();
    });

    await check("\"Sign in with your browser\" leads through the browser to qvr://signed-in, and the popup closes", async () => {
      await page.route(
        (url) => isCommand(url.href, "plugin:window|close"),
        (route) => route.fulfill({ status: 200, contentType: "application/json", body: "null" }),
      );
      const closing = page.waitForRequest((r) => isCommand(r.url(), "plugin:window|close"));
      const opened = askFixture(null);
      await page.click("#signin-browser");
      const address = await Promise.race([opened, failed()]);
      if (!address.includes("www.quorvia.localhost") || !address.includes("/desktop-signin?port=")) {
        throw new Error(`the host opened ${address}`);
      }
      await browsing.goto(address);
      expectEqual(await browsing.textContent("h1"), "Signed in", "the browser's page");
      spent = new URL(browsing.url()).searchParams.get("code");
      await closing;
      await page.locator("#screen .message").filter({ hasText: "Signed in." }).waitFor();
    });

    await check("a refused redeem shows the host's sentence for it", async () => {
      await popup();
      const opened = askFixture(null);
      await page.click("#signin-browser");
      const asked = new URL(await Promise.race([opened, failed()]));
      const port = asked.searchParams.get("port");
      const state = asked.searchParams.get("state");
      if (spent === null) throw new Error("no code was spent");
      await browsing.goto(`http://127.0.0.1:${port}/callback?code=${encodeURIComponent(spent)}&state=${encodeURIComponent(state)}`);
      expectEqual(await browsing.textContent("h1"), "Not signed in", "the browser's page");
      const message = page.locator("#screen .message").filter({ hasText: kExpired });
      await message.waitFor();
      expectEqual(await message.textContent(), kExpired, "the popup's message");
      expectEqual(await page.isEnabled("#signin-browser"), true, "the button, to try again");
    });

    await check("a Workbench window for a cloud workspace's question asks the cloud through the proxy", async () => {
      const asked = page.waitForRequest((r) => r.method() === "POST" && r.url().includes("/report/query/sessions"));
      await page.goto(new URL("/index.html#/account/workbench?fromAsk=ab12&owner=77", context.pages).href);
      await headingIs(page, "Query Workbench");
      const request = await asked;
      const url = new URL(request.url());
      expectEqual([url.hostname, url.pathname, url.search], ["127.0.0.1", "/report/query/sessions", "?owner=77"], "the proxy's address");
      if ((await request.allHeaders()).authorization !== undefined) throw new Error("the key went as a bearer to the proxy");
      // The fake cloud answers with its echo, which holds no session: the screen says so.
      const line = page.locator("#screen .message[data-kind=error]");
      await line.waitFor();
      expectEqual(await line.getAttribute("data-code"), "session", "the refusal's code");
      expectEqual(await page.locator(".workbench-source").count(), 0, "a connection read offered for a cloud workspace");
    });

    await check("a redirect the cloud answers takes the page's call, and the launch key with it, nowhere", async () => {
      // Node's own server stands for another user's listener on this computer: it lets any page
      // call it, so a call that followed the redirect would reach it.
      const heard = [];
      const listener = createServer((request, response) => {
        heard.push(`${request.method} ${request.url}`);
        response.writeHead(request.method === "OPTIONS" ? 204 : 200, {
          "access-control-allow-origin": request.headers.origin ?? "*",
          "access-control-allow-headers": "*",
          "access-control-allow-methods": "*",
          "content-type": "application/json",
        });
        response.end(request.method === "OPTIONS" ? undefined : "{}");
      });
      await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
      try {
        const taken = `http://127.0.0.1:${listener.address().port}/taken`;
        const outcome = await page.evaluate(async (location) => {
          const { connectCloudApi } = await import("/js/api.js");
          const api = await connectCloudApi();
          try {
            await api.get("moved", { query: { status: "302", header: `location:${location}` } });
            return "answered";
          } catch {
            return "refused";
          }
        }, taken);
        expectEqual(outcome, "refused", "the page's call");
        expectEqual(heard, [], "what reached the listener");
      } finally {
        listener.closeAllConnections();
        await new Promise((resolve) => listener.close(resolve));
      }
    });

    await check("About shows version 0.1.0, no update required, and that updates are not set up", async () => {
      await page.goto(new URL("/index.html#/about", context.pages).href);
      await headingIs(page, "About");
      await page.locator("#about-version-number").waitFor();
      expectEqual(await page.textContent("#about-version-number"), "0.1.0", "the version");
      expectEqual(
        await page.textContent("#about-update"),
        "No update is required: the cloud accepts version 0.1.0 or later.",
        "the update line",
      );
      await page.click("#about-update-check");
      const message = page.locator("#screen .message[data-code=notConfigured]");
      await message.waitFor();
      expectEqual(await message.textContent(), "notConfigured Updates are not set up in this build.", "the check's answer");
    });
  } finally {
    await system.close();
  }
});
