// Added by the GUI test to the window's page at its start: runs checks against the real window
// system once the page has loaded and writes one console line per check ("SELFTEST PASS name" or
// "SELFTEST FAIL name: why"), then "SELFTEST DONE passed failed". After that the page answers the
// test's events, logging each as it begins and ends.
window.addEventListener("load", async () => {
  let passed = 0;
  let failed = 0;
  const report = (name, ok, why) => {
    if (ok) passed++;
    else failed++;
    console.log(ok ? `SELFTEST PASS ${name}` : `SELFTEST FAIL ${name}: ${why}`);
  };
  const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const refusal = async (name, args, expected) => {
    try {
      const answer = await invoke(name, args);
      report(name, false, "answered " + JSON.stringify(answer));
    } catch (e) {
      // A refusal in a bare sentence reaches the page as a CommandError with no code.
      report(name, e?.message === expected && e?.code === null, JSON.stringify(e));
    }
  };

  const { invoke, listen, channel } = await import("qvr://localhost/js/ipc.js");
  report("hook", typeof window.qvrIpcDeliver === "function", "no delivery hook");

  try {
    const info = await invoke("host_info");
    report("host_info", info !== null && typeof info === "object", JSON.stringify(info));
  } catch (e) {
    report("host_info", false, JSON.stringify(e));
  }
  try {
    report("plugin:app|name", (await invoke("plugin:app|name")) === "Quorvia", "wrong name");
  } catch (e) {
    report("plugin:app|name", false, JSON.stringify(e));
  }
  await refusal("no_such_command", {}, "Command no_such_command not found");
  await refusal("plugin:window|available_monitors", {},
    "Command plugin:window|available_monitors is not available on this platform");
  await refusal("plugin:window|minimize", {}, "Command plugin:window|minimize not allowed by ACL");
  await refusal("plugin:opener|open_url", { url: "file:///x" }, "Not allowed to open url file:///x");
  await refusal("host_info", { pad: "x".repeat(16 << 20) }, "command host_info: the request is larger than 16777216 bytes");
  try {
    await invoke("plugin:window|set_title", { value: "Quorvia checks" });
    await settle(50);
    report("plugin:window|set_title", true, "");
  } catch (e) {
    report("plugin:window|set_title", false, JSON.stringify(e));
  }

  // Raw bytes with their headers both ways: every byte value survives.
  try {
    const bytes = new Uint8Array(256).map((_, i) => i);
    await invoke("recovery_save", bytes, { "x-qvr-id": "gui-copy" });
    const back = await invoke("recovery_read", { id: "gui-copy" });
    report("recovery bytes", back instanceof Uint8Array && back.length === 256 && back.every((b, i) => b === i),
      back.length);
  } catch (e) {
    report("recovery bytes", false, JSON.stringify(e));
  }

  // The policy: neither a script the page adds without a hash nor eval runs.
  const added = document.createElement("script");
  added.textContent = "window.addedScriptRan = true;";
  document.head.appendChild(added);
  await settle(50);
  report("inline script refused", window.addedScriptRan !== true, "the added script ran");
  try {
    eval("1 + 1");
    report("eval refused", false, "eval ran");
  } catch (e) {
    report("eval refused", e instanceof EvalError, String(e));
  }

  // A click the page's script makes on a link out of the program opens nothing, and the view stays.
  const scripted = document.createElement("a");
  scripted.href = "https://example.org/by-script-click";
  scripted.textContent = "scripted";
  document.body.appendChild(scripted);
  scripted.click();
  await settle(300);
  report("view stays", window.location.href.startsWith("qvr://localhost/"), window.location.href);
  // The link the test clicks as a person would, in the window's bottom left corner.
  const link = document.createElement("a");
  link.href = "https://example.org/clicked";
  link.textContent = "out";
  link.style.cssText = "position:fixed;left:0;bottom:0;width:160px;height:60px;display:block;z-index:2147483647";
  document.body.appendChild(link);
  // The page's other ways out, each when the test asks for it.
  listen("qvr://gui-navigate", (how) => {
    const target = `https://example.org/by-${how}`;
    if (how === "location") window.location.href = target;
    if (how === "form") {
      const form = document.createElement("form");
      form.action = target;
      form.method = "get";
      document.body.appendChild(form);
      form.submit();
    }
    if (how === "frame") {
      const frame = document.createElement("iframe");
      frame.src = target;
      document.body.appendChild(frame);
    }
  });

  listen("qvr://gui-test", async (payload) => {
    console.log("EVENT BEGIN " + JSON.stringify(payload));
    // A slow page: the next event must wait for this one.
    await settle(payload.n === 1 ? 200 : 10);
    console.log("EVENT END " + payload.n);
  });
  const rows = channel(async (message) => {
    console.log("CHANNEL BEGIN " + JSON.stringify(message));
    await settle(message.n === 1 ? 200 : 10);
    console.log("CHANNEL END " + message.n);
  });
  report("channel argument", JSON.stringify({ onRows: rows }) === `{"onRows":"qvr-channel:${rows.id}"}`,
    JSON.stringify({ onRows: rows }));
  console.log(`CHANNEL ${rows.id}`);
  console.log(`SELFTEST DONE ${passed} ${failed}`);
});
