// Added by a window test to every page of the program: once the page's screen has content it says
// so on the console, "SHOWN {the screen's heading}", so that the test reads a window off the
// display only after its page is there rather than guessing how long loading takes.
window.addEventListener("load", () => {
  const heading = document.getElementById("route-heading");
  const screen = document.getElementById("screen");
  if (heading === null || screen === null) return;
  const shown = () => {
    if (screen.childElementCount === 0) return false;
    console.log("SHOWN " + heading.textContent);
    return true;
  };
  if (shown()) return;
  const observer = new MutationObserver(() => shown() && observer.disconnect());
  observer.observe(screen, { childList: true });
});
