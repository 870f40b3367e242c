// Added by the GUI test to the window's page: runs the command each event "qvr://gui-step" names
// ({"cmd": NAME, "args": {...}}) and logs "STEP {cmd} {answer}" or "STEP {cmd} failed {error}".
// Not awaited by the event, so that a dialog the command opens does not hold the page's deliveries.
// Only the main window's page takes the steps; the other windows' pages get the same events.
window.addEventListener("load", async () => {
  if (window.location.hash !== "") return;
  const { invoke, listen } = await import("qvr://localhost/js/ipc.js");
  listen("qvr://gui-step", (step) => {
    invoke(step.cmd, step.args || {}).then(
      (answer) => console.log(`STEP ${step.cmd} ${JSON.stringify(answer)}`),
      (error) => console.log(`STEP ${step.cmd} failed ${JSON.stringify(error)}`));
  });
  console.log("STEPS READY");
});
