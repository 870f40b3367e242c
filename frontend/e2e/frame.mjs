// The frame of the front end in Chromium against the test host: the start screen, the sidebar's
// screens, routes no screen has, text a route carries, and the two transports (the commands over
// the host's bridge, the local API with its key as a bearer and its socket).

import { expectEqual, headingIs, runScenario } from "./support.mjs";

const kScreens = [
  ["Local profile", "#/profile"],
  ["Libraries", "#/libraries"],
  ["Connections", "#/connections"],
  ["Import", "#/import"],
  ["Datasets", "#/datasets"],
  ["Approvals", "#/approvals"],
  ["Reports", "#/reports"],
  ["Query Workbench", "#/account/workbench"],
  ["About", "#/about"],
];

await runScenario(async ({ page, open, check }) => {
  const heading = () => page.textContent("#route-heading");

  await check("the start screen is headed Quorvia and lists every screen", async () => {
    await open();
    expectEqual(await heading(), "Quorvia", "the heading");
    expectEqual(await page.title(), "Quorvia", "the title");
    const links = await page.$$eval("#sidebar a[data-route]", (as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
    expectEqual(links, kScreens, "the sidebar");
  });

  await check("every sidebar link opens its screen's heading and marks itself", async () => {
    for (const [name, hash] of kScreens) {
      await page.click(`#sidebar a[href="${hash}"]`);
      await headingIs(page, name);
      expectEqual(new URL(page.url()).hash, hash, "the address");
      expectEqual(await page.title(), `${name} - Quorvia`, "the title");
      const current = await page.$$eval('#sidebar a[aria-current="page"]', (as) => as.map((a) => a.textContent));
      expectEqual(current, [name], "the marked link");
    }
    await page.click("#sidebar .sidebar-home");
    await headingIs(page, "Quorvia");
  });

  await check("the windows' own routes keep their headings", async () => {
    for (const [hash, name] of [
      ["#/account/workbench?fromAsk=q1&owner=7&side=local", "Query Workbench"],
      ["#/desktop/document", "Document"],
      ["#/login?popup=1", "Sign in"],
      ["#/datasets/12", "Datasets"],
      ["#/reports/12?owner=7", "Reports"],
      ["#/connections/pg?owner=9000000000000", "Connections"],
    ]) {
      await open(hash);
      await headingIs(page, name);
    }
  });

  await check("a route no screen has falls back to the start screen", async () => {
    for (const hash of ["#/nowhere", "#/datasets/1/2", "#/Login", "#/%E0%A4%A"]) {
      await open("#/libraries");
      await headingIs(page, "Libraries");
      await page.evaluate((h) => (window.location.hash = h), hash);
      await headingIs(page, "Quorvia");
      // Every screen of the sidebar, and the documents, which have no screen there.
      expectEqual(await page.$$eval(".start-list li", (li) => li.length), kScreens.length + 1, `the start list at ${hash}`);
    }
  });

  await check("text a route carries is shown as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.qvrHostile=1">';
    await open("#/desktop/document?path=" + encodeURIComponent(hostile));
    await page.waitForSelector(".document-path");
    expectEqual(await page.textContent(".document-path"), hostile, "the path shown");
    expectEqual(await page.$$eval("#screen img", (imgs) => imgs.length), 0, "images made");
    expectEqual(await page.evaluate(() => window.qvrHostile ?? null), null, "the handler ran");
    await open("#/" + encodeURIComponent(hostile));
    await headingIs(page, "Quorvia");
    expectEqual(await page.$$eval("img", (imgs) => imgs.length), 0, "images made from the route");
  });

  await check("the frame fits 1024x640 without scrolling the page", async () => {
    await open("#/datasets");
    const size = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    expectEqual(size, [1024, 640], "the page's size");
    const fonts = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expectEqual(fonts, '"DejaVu Sans", sans-serif', "the font");
  });

  await check("commands go over the host's bridge and a refusal is a CommandError", async () => {
    await open();
    const seen = await page.evaluate(async () => {
      const { invoke, CommandError } = await import("/js/ipc.js");
      const info = await invoke("host_info");
      let refused = null;
      try {
        await invoke("no_such_command");
      } catch (e) {
        refused = [e instanceof CommandError, e.status, e.code, e.message];
      }
      return { api: info.localApi.startsWith("http://127.0.0.1:"), refused };
    });
    expectEqual(seen, { api: true, refused: [true, 404, null, "Command no_such_command not found"] }, "the answers");
  });

  await check("the local API answers the page with its key as a bearer, and its socket signs in", async () => {
    const seen = await page.evaluate(async () => {
      const { connectApi, kComputerOwner, ApiError } = await import("/js/api.js");
      const api = await connectApi();
      const same = (await connectApi()) === api;
      const listed = await api.get("/desktop/connections", { owner: kComputerOwner });
      let refused = null;
      try {
        await api.get("/datasets/424242", { owner: kComputerOwner });
      } catch (e) {
        refused = [e instanceof ApiError, e.status, typeof e.code, e.message.length > 0];
      }
      const ws = await api.socket();
      const open = ws.readyState === WebSocket.OPEN;
      ws.close();
      return { same, listed: Array.isArray(listed?.connections ?? listed), refused, open };
    });
    expectEqual(seen, { same: true, listed: true, refused: [true, 404, "string", true], open: true }, "the API");
  });

  await check("the DOM pieces make text of data, read forms back and draw only the rows in view", async () => {
    await open("#/profile");
    const seen = await page.evaluate(async () => {
      const { el } = await import("/js/ui/dom.js");
      const { makeForm } = await import("/js/ui/form.js");
      const { makeTable, pagedRows } = await import("/js/ui/table.js");
      const { makeMessage } = await import("/js/ui/message.js");
      const { CommandError } = await import("/js/errors.js");
      const screen = document.getElementById("screen");
      const hostile = "<img src=x onerror=alert(1)>";
      const made = el("p", { class: "x", title: hostile, dataset: { id: hostile } }, hostile, 7, null, [el("b", {}, "b")]);
      const picked = el("select", { value: "b" }, el("option", { value: "a" }, "A"), el("option", { value: "b" }, "B")).value;
      screen.append(made);
      let refusedHandler = false;
      try {
        el("p", { onclick: "alert(1)" });
      } catch {
        refusedHandler = true;
      }
      const form = makeForm({
        fields: [
          { name: "name", label: "Name", value: "Ann" },
          { name: "number", label: "User number", type: "number", value: 42 },
          { name: "role", label: "Role", type: "select", options: ["viewer", { value: "editor", label: "Editor" }], value: "editor" },
          { name: "keep", label: "Keep running", type: "checkbox", value: true },
          { name: "password", label: "Password", type: "password" },
        ],
        submit: "Save",
        onSubmit: (values) => (window.qvrSubmitted = values),
      });
      screen.append(form.element);
      form.field("password").control.value = "s3cret";
      form.element.requestSubmit();
      const labels = [...form.element.querySelectorAll("label")].map((l) => l.control?.name);
      const pages = [];
      const source = pagedRows(async (cursor) => {
        pages.push(cursor);
        const from = cursor ?? 0;
        return { rows: Array.from({ length: 500 }, (_, i) => ({ id: from + i, name: `row ${from + i}` })), next: from + 500 < 1500 ? from + 500 : null };
      });
      const table = makeTable({ columns: [{ key: "id", label: "Id" }, { key: "name", label: "Name" }], source, height: "280px" });
      screen.append(table.element);
      await source.more();
      table.refresh();
      const firstDrawn = table.drawn();
      // A scroll near the end asks for the next page itself; `more` then waits for that page.
      const scrolled = async (row) => {
        table.body.scrollTop = 28 * row;
        table.body.dispatchEvent(new Event("scroll"));
        await source.more();
        table.refresh();
        return source.rows.length;
      };
      const grown = [await scrolled(480), table.drawn().includes(480)];
      grown.push(await scrolled(990), source.done, await source.more());
      const message = makeMessage();
      screen.append(message.element);
      message.error(new CommandError("unreachable", "The server could not be reached from this computer."));
      const errorShown = [message.element.dataset.kind, message.element.querySelector("code")?.textContent, message.element.textContent];
      message.success("Refreshed");
      return {
        text: made.textContent,
        images: screen.querySelectorAll("img").length,
        attrs: [made.title === hostile, made.dataset.id === hostile, made.className],
        refusedHandler,
        picked,
        submitted: window.qvrSubmitted,
        labels,
        firstDrawn: [firstDrawn.length < 30, firstDrawn[0]],
        afterScroll: [table.drawn().includes(990), table.drawn().length < 30, table.element.querySelectorAll(".vtable-row").length < 30],
        pages,
        grown,
        errorShown,
        success: [message.element.dataset.kind, message.element.textContent],
      };
    });
    expectEqual(
      seen,
      {
        text: "<img src=x onerror=alert(1)>7b",
        images: 0,
        attrs: [true, true, "x"],
        refusedHandler: true,
        picked: "b",
        submitted: { name: "Ann", number: 42, role: "editor", keep: true, password: "s3cret" },
        labels: ["name", "number", "role", "keep", "password"],
        firstDrawn: [true, 0],
        afterScroll: [true, true, true],
        pages: [null, 500, 1000],
        grown: [1000, true, 1500, true, false],
        errorShown: ["error", "unreachable", "unreachable The server could not be reached from this computer."],
        success: ["ok", "Refreshed"],
      },
      "the pieces",
    );
  });

  await check("the confirm dialog answers true for its button and false for Cancel or Escape", async () => {
    await open("#/libraries");
    const answers = [];
    for (const how of ["confirm", "cancel", "escape"]) {
      const asked = page.evaluate(async () => {
        const { confirmDialog } = await import("/js/ui/confirm.js");
        return confirmDialog("Remove the folder <b>x</b>?", { confirm: "Remove" });
      });
      await page.waitForSelector("dialog.confirm[open]");
      expectEqual(await page.textContent(".confirm-question"), "Remove the folder <b>x</b>?", "the question");
      if (how === "confirm") await page.click(".confirm-ok");
      else if (how === "cancel") await page.click(".confirm-cancel");
      else await page.keyboard.press("Escape");
      answers.push(await asked);
      expectEqual(await page.$$eval("dialog", (d) => d.length), 0, "dialogs left");
    }
    expectEqual(answers, [true, false, false], "the answers");
  });
});
