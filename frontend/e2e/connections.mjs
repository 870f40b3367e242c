// The connections screen in Chromium against the test host: a PostgreSQL showing a self-signed
// certificate, a PostgreSQL and a SQL Server peer without TLS, a server that is not running, and
// the record's tag and password rules. The context gives the servers and what openssl and psql
// read of the first; screenshots of the certificate card and of the no-TLS advice go to the
// context's "artifacts" folder.

import assert from "node:assert/strict";
import { join } from "node:path";

import { headingIs, isCommand, runScenario } from "./support.mjs";

const kComputer = "9000000000000";

await runScenario(async ({ page, open, context: ctx, check }) => {
  // Every request's address and body, to follow where the typed password goes.
  const sent = [];
  page.on("request", (request) => sent.push({ url: request.url(), body: request.postData() ?? "" }));
  const carrying = (text) => sent.filter((r) => r.body.includes(text)).map((r) => new URL(r.url).pathname);
  // The certificates the shell answered with, in order: those of "connection_certificate" and
  // those carried by a refused "connection_test".
  const answeredCertificates = [];
  page.on("response", async (response) => {
    const url = response.url();
    if (!isCommand(url, "connection_certificate") && !isCommand(url, "connection_test")) return;
    const answer = await response.json().catch(() => null);
    const certificate = isCommand(url, "connection_test") ? answer?.certificate : answer?.subject === undefined ? null : answer;
    if (certificate) answeredCertificates.push(certificate);
  });
  const field = (name) => page.locator(`form[data-part="record"] [name="${name}"]`);
  const action = (name) => page.locator(`[data-action="${name}"]`);
  const message = page.locator("p.message").first();
  const certificate = page.locator('[data-part="certificate"]');
  const findings = page.locator('[data-part="test-result"]');
  const shown = (locator) => locator.waitFor({ state: "visible" });
  // The message line once it says `text` (a success's sentence, or an error's message).
  const said = async (text) => {
    await page.locator("p.message", { hasText: text }).first().waitFor();
    return {
      code: await message.getAttribute("data-code"),
      kind: await message.getAttribute("data-kind"),
      text: await message.textContent(),
    };
  };
  async function fillRecord(values) {
    for (const [name, value] of Object.entries(values)) {
      if (name === "sourceType" || name === "credentialKind") await field(name).selectOption(value);
      else await field(name).fill(value);
    }
  }
  // The stored records of the computer's library, read as the page would, with the launch key
  // in the header.
  const stored = () => page.evaluate(async () => {
    const { connectApi } = await import("/js/api.js");
    const api = await connectApi();
    return api.get("/desktop/connections", { owner: "9000000000000" });
  });
  const command = (name, args) => page.evaluate(async ([n, a]) => {
    const { invoke } = await import("/js/ipc.js");
    return invoke(n, a);
  }, [name, args]);

  await check("Connections starts in the open library, as Reports does, and an empty library says so", async () => {
    await open("#/");
    await page.click('#sidebar a[href="#/connections"]');
    await headingIs(page, "Connections");
    await page.getByText("No connections in this library yet.").waitFor();
    assert.equal(await page.locator('select[name="owner"] option:checked').textContent(), "Sales (7)");
    await page.click('#sidebar a[href="#/reports"]');
    await headingIs(page, "Reports");
    await page.getByText("This library has no reports yet.").waitFor();
    assert.equal(await page.locator('select[name="owner"] option:checked').textContent(), "Sales (7)");
    await open("#/connections");
    await page.locator('select[name="owner"]').selectOption({ label: "This computer" });
    await page.waitForURL((url) => url.hash === `#/connections?owner=${kComputer}`);
    await page.getByText("No connections in this library yet.").waitFor();
  });

  await check("a server not yet saved shows the certificate openssl reads", async () => {
    await action("new").click();
    await fillRecord({
      connectionId: "selfsigned",
      name: "Self-signed sales",
      sourceType: "postgresql",
      host: ctx.host,
      port: String(ctx.port),
      database: ctx.database,
      user: ctx.user,
    });
    await field("password").fill(ctx.password);
    await action("certificate").click();
    await shown(certificate);
    assert.equal(await certificate.locator('[data-field="thumbprint"]').textContent(), ctx.thumbprint);
    assert.equal(await certificate.locator('[data-field="selfSigned"]').textContent(), "yes");
    assert.equal(await certificate.locator('[data-field="subject"]').textContent(), ctx.subject);
    assert.equal(await certificate.locator('[data-field="issuer"]').textContent(), ctx.subject);
    // A pin of a record not yet saved goes into the form; nothing is stored until Save, and the
    // typed password has gone nowhere yet.
    await certificate.locator('[data-action="pin"]').click();
    await said("The certificate is pinned in the form");
    assert.equal(await field("pinnedThumbprint").inputValue(), ctx.thumbprint);
    await field("pinnedThumbprint").fill("");
    assert.deepEqual(await stored(), []);
    assert.deepEqual(carrying(ctx.password), []);
  });

  await check("Save stores the record, sends the password once and clears its field", async () => {
    await action("save").click();
    await page.waitForURL((url) => url.hash === `#/connections/selfsigned?owner=${kComputer}`);
    await said("Saved.");
    await page.locator('[data-field="secret"][data-has="true"]').waitFor();
    assert.equal(await field("password").inputValue(), "");
    assert.equal(await command("secret_has", { connectionId: "selfsigned" }), true);
    assert.deepEqual(carrying(ctx.password), ["/ipc/secret_set"]);
    const [record] = await stored();
    assert.equal(record.name, "Self-signed sales");
    assert.equal(record.port, ctx.port);
    assert.deepEqual(record.credential, { kind: "password", user: ctx.user });
    assert.equal("password" in record, false);
  });

  await check("Test of the untrusted server shows its certificate card, its IP name as an address", async () => {
    await action("test").click();
    const line = await said("The server's certificate is not trusted.");
    assert.equal(line.code, "tlsUntrusted");
    await shown(certificate);
    assert.equal(await certificate.locator('[data-field="thumbprint"]').textContent(), ctx.thumbprint);
    assert.match(await certificate.locator('[data-field="validity"]').textContent(), /^from .+ to .+$/);
    // The record keeps an address as its bytes; the card shows it as openssl prints it.
    assert.deepEqual(answeredCertificates.at(-1).names, ctx.names);
    assert.equal(await certificate.locator('[data-field="names"]').textContent(), ctx.shownNames.join(", "));
    await certificate.screenshot({ path: join(ctx.artifacts, "connection-certificate.png") });
  });

  await check("Pin this certificate stores the thumbprint in the record's TLS settings", async () => {
    await certificate.locator('[data-action="pin"]').click();
    await said("Pinned this certificate");
    const [record] = await stored();
    assert.equal(record.tls.pinnedThumbprint, ctx.thumbprint);
    assert.equal(record.tls.mode, "strict");
    assert.equal(await field("pinnedThumbprint").inputValue(), ctx.thumbprint);
    assert.equal(await certificate.count(), 0);
  });

  await check("Test then shows the identity, the databases and the object count psql gives", async () => {
    await action("test").click();
    await said("The connection works.");
    assert.equal(await findings.locator('[data-field="identity"]').textContent(), ctx.identity);
    assert.equal(await findings.locator('[data-field="databases"]').textContent(), ctx.databases.join(", "));
    assert.equal(await findings.locator('[data-field="objects"]').textContent(), String(ctx.objects));
  });

  await check("browsing lists the databases and the objects, and Describe gives psql's column types", async () => {
    await action("databases").click();
    const databases = page.locator('[data-part="databases"] li');
    await databases.first().waitFor();
    assert.deepEqual(await databases.allTextContents(), ctx.databases);
    await action("objects").click();
    const objects = page.locator('[data-part="objects"] [data-action="describe"]');
    await objects.first().waitFor();
    assert.equal(await objects.count(), ctx.objects);
    await page.locator('[data-part="objects"] [data-action="describe"][data-object="public.sales"]').click();
    const columns = page.locator('[data-part="description"][data-object="public.sales"] [data-part="columns"] tbody tr');
    await columns.first().waitFor();
    const shownColumns = await columns.evaluateAll((rows) =>
      rows.map((row) => [row.dataset.column, row.querySelector('[data-field="type"]').textContent]));
    assert.deepEqual(shownColumns, ctx.columns);
  });

  await check("a typed name is resolved to the object it names", async () => {
    await page.locator('[name="find"]').fill("Sales");
    await action("find").click();
    await page.locator('[data-part="description"][data-object="public.sales"]').waitFor();
    await page.locator('[name="find"]').fill("no_such_table");
    await action("find").click();
    const line = await said("No table, view or procedure called no_such_table");
    assert.equal(line.code, "objectNotAllowed");
  });

  await check("a save names the tag it read: one after the pin passes, one over a change elsewhere is refused", async () => {
    await field("name").fill("Self-signed sales, pinned");
    await action("save").click();
    await said("Saved.");
    const [record] = await stored();
    assert.equal(record.name, "Self-signed sales, pinned");
    await page.evaluate(async ([changed, tag]) => {
      const { connectApi } = await import("/js/api.js");
      const api = await connectApi();
      await api.put("/desktop/connections/selfsigned", changed, { owner: "9000000000000", headers: { "if-match": `"${tag}"` } });
    }, [{ ...record, etag: undefined, name: "Changed elsewhere" }, record.etag]);
    await field("name").fill("Changed here");
    await action("save").click();
    const line = await said("version conflict: connection selfsigned was changed by someone else");
    assert.equal(line.code, "version");
    assert.equal((await stored())[0].name, "Changed elsewhere");
  });

  await check("the list shows each record by its name as text", async () => {
    await open(`#/connections?owner=${kComputer}`);
    await action("new").click();
    await fillRecord({ connectionId: "hostile", name: "<img src=x onerror=alert(1)>", host: "127.0.0.1", user: "x" });
    await action("save").click();
    await said("Saved.");
    await open(`#/connections?owner=${kComputer}`);
    const link = page.locator('tr[data-connection="hostile"] a');
    await link.waitFor();
    assert.equal(await link.textContent(), "<img src=x onerror=alert(1)>");
    assert.equal(await page.locator('[data-part="connections"] img').count(), 0);
  });

  await check("a new record's test under a taken id never sends its password over the saved one", async () => {
    await action("new").click();
    await fillRecord({ connectionId: "selfsigned", name: "Another", host: "127.0.0.1", user: "x" });
    await field("password").fill("would replace the saved one");
    await action("test").click();
    await said("This library already holds a connection selfsigned");
    assert.deepEqual(carrying("would replace the saved one"), []);
  });

  await check("a test of a stopped server says it could not be reached", async () => {
    await fillRecord({ connectionId: "stopped", name: "Stopped", host: "127.0.0.1", port: String(ctx.stoppedPort),
      database: ctx.database, user: ctx.user });
    await field("password").fill("not sent anywhere else");
    await action("test").click();
    const line = await said("The server could not be reached from this computer.");
    assert.equal(line.code, "unreachable");
    assert.equal(line.kind, "error");
    assert.equal(await field("password").inputValue(), "");
    // The unsaved form has an address of its own, so the way back to the list is a real one.
    await page.getByRole("link", { name: "All connections" }).click();
    await page.locator('tr[data-connection="hostile"]').waitFor();
    assert.equal(await page.locator('tr[data-connection="stopped"]').count(), 0);
  });

  // A PostgreSQL with ssl off, and the SQL Server peer answering that it supports no encryption.
  const withoutTls = [
    { connectionId: "plain", sourceType: "postgresql", host: "localhost", port: ctx.plainPort,
      said: "The server does not offer TLS.", how: "(set ssl = on in its postgresql.conf" },
    { connectionId: "plain-sql", sourceType: "sqlserver", host: "127.0.0.1", port: ctx.clearSqlPort,
      said: "The server does not support encryption.", how: "(give the instance a certificate for encryption)" },
  ];
  for (const server of withoutTls) {
    await check(`Test and Show certificate of a ${server.sourceType} without TLS say it offers none and to turn TLS on there`, async () => {
      await open(`#/connections?owner=${kComputer}`);
      await action("new").click();
      await fillRecord({ connectionId: server.connectionId, name: "Without TLS", sourceType: server.sourceType,
        host: server.host, port: String(server.port), database: ctx.database, user: ctx.user });
      await field("password").fill(ctx.password);
      const wanted = `${server.said} This program always encrypts its connections to a database and never signs in `
        + `without TLS: turn TLS on at the server ${server.how}`;
      await action("test").click();
      const tested = await said(wanted);
      assert.equal(tested.code, "tlsUntrusted");
      assert.equal(tested.kind, "error");
      assert.ok(tested.text.endsWith(", then test again."), tested.text);
      assert.equal(await certificate.count(), 0);
      await message.screenshot({ path: join(ctx.artifacts, `connection-without-tls-${server.sourceType}.png`) });
      const probing = page.waitForResponse((response) => isCommand(response.url(), "connection_certificate"));
      await action("certificate").click();
      await probing;
      assert.equal((await said(wanted)).code, "tlsUntrusted");
      assert.equal(await certificate.count(), 0);
    });
  }

  await check("a workspace's library keeps its own records, and only its owner or an admin changes them", async () => {
    await open(`#/connections?owner=${kComputer}`);
    const library = page.locator('select[name="owner"]');
    await library.locator('option[value="7"]').waitFor({ state: "attached" });
    assert.deepEqual(await library.locator("option").allTextContents(), ["Sales (7)", "Ops (8)", "This computer"]);
    await library.selectOption("7");
    await page.waitForURL((url) => url.hash === "#/connections?owner=7");
    await page.getByText("No connections in this library yet.").waitFor();
    await action("new").click();
    await fillRecord({ connectionId: "sales-pg", name: "Sales of workspace 7", host: "127.0.0.1", user: "x" });
    await action("save").click();
    await page.waitForURL((url) => url.hash === "#/connections/sales-pg?owner=7");
    await said("Saved.");
    const inSeven = await page.evaluate(async () => {
      const { connectApi } = await import("/js/api.js");
      return (await connectApi()).get("/desktop/connections", { owner: "7" });
    });
    assert.deepEqual(inSeven.map((r) => [r.connectionId, r.owner]), [["sales-pg", { kind: "library", workspaceId: 7 }]]);
    assert.equal((await stored()).some((r) => r.connectionId === "sales-pg"), false);
    await open("#/connections?owner=8");
    await action("new").click();
    await fillRecord({ connectionId: "ops-pg", name: "Ops", host: "127.0.0.1", user: "x" });
    await action("save").click();
    const line = await said("only the owner or an admin changes desktop connections");
    assert.equal(line.code, "forbidden");
    // A library the address names that is no library of the profile is still the one the choice shows.
    await open("#/connections?owner=12345");
    await page.locator('p.message[data-kind="error"]').waitFor();
    assert.equal(await page.locator('select[name="owner"] option:checked').textContent(), "Library 12345");
  });

  await check("Forget the password clears it; Delete after the confirm removes the record alone", async () => {
    await open(`#/connections/selfsigned?owner=${kComputer}`);
    await action("forget").click();
    await page.locator('[data-field="secret"][data-has="false"]').waitFor();
    assert.equal(await command("secret_has", { connectionId: "selfsigned" }), false);
    await action("delete").click();
    const dialog = page.locator("dialog.confirm");
    await dialog.locator(".confirm-cancel").click();
    assert.equal((await stored()).some((r) => r.connectionId === "selfsigned"), true);
    await action("delete").click();
    await dialog.locator(".confirm-ok").click();
    await page.waitForURL((url) => url.hash === `#/connections?owner=${kComputer}`);
    await page.locator('tr[data-connection="hostile"]').waitFor();
    assert.equal(await page.locator('tr[data-connection="selfsigned"]').count(), 0);
    assert.deepEqual((await stored()).map((r) => r.connectionId).sort(), ["hostile"]);
  });
});
