// Added by the GUI tests to the program's pages at their start. Once the page has loaded it
// reports on the console, one line each: the pending files the front end took at its start
// ("START PENDING [...]"), its first call ("SELFTEST PASS host_info" or "SELFTEST FAIL ..."), a
// staging tenant it asks for ("STAGING n"), then "SELFTEST READY"; afterwards every
// "qvr://file-opened" it is sent ("FILE OPENED \"name\"") followed by what
// `host_take_pending_files` then gives ("PENDING [...]"); a file "CLOSE.QVRR" closes the window.
window.addEventListener("load", async () => {
  const { invoke, listen } = await import("qvr://localhost/js/ipc.js");
  const said = (e) => JSON.stringify(e);
  listen("qvr://file-opened", async (file) => {
    console.log("FILE OPENED " + said(file));
    // The test's way to close the window as its user would: the page's own close.
    if (file === "CLOSE.QVRR") {
      await invoke("plugin:window|close");
      return;
    }
    try {
      console.log("PENDING " + said(await invoke("host_take_pending_files")));
    } catch (e) {
      console.log("PENDING FAILED " + said(e));
    }
  });
  try {
    console.log("START PENDING " + said(await window.qvrStartFiles));
  } catch (e) {
    console.log("START PENDING FAILED " + said(e));
  }
  try {
    const info = await invoke("host_info");
    console.log(info !== null && typeof info === "object" ? "SELFTEST PASS host_info" : "SELFTEST FAIL host_info: " + said(info));
  } catch (e) {
    console.log("SELFTEST FAIL host_info: " + said(e));
  }
  try {
    console.log("STAGING " + said(await invoke("staging_new")));
  } catch (e) {
    console.log("STAGING FAILED " + said(e));
  }
  console.log("SELFTEST READY");
});
