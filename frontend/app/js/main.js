import { connectApi } from "./api.js";
import { isReportFileName, openDocumentWindow } from "./documents.js";
import { errorText } from "./errors.js";
import { channel, invoke, listen } from "./ipc.js";
import { matchRoute, navigation } from "./router.js";
import { kSelfTestPrefix, runSelfTest } from "./selftest.js";
import { el, fill } from "./ui/dom.js";

// The screen on show and what stops its work once another takes its place.
let leaving = null;

function sidebar() {
  return el(
    "nav",
    { id: "sidebar", "aria-label": "Screens" },
    el("a", { class: "sidebar-home", href: "#/" }, "Quorvia"),
    el(
      "ul",
      {},
      navigation.map((route) => el("li", {}, el("a", { href: "#" + route.pattern, dataset: { route: route.pattern } }, route.heading))),
    ),
  );
}

function markCurrent(route) {
  for (const link of document.querySelectorAll("#sidebar a[data-route]")) {
    if (link.dataset.route === route.pattern || (route.pattern.startsWith(link.dataset.route + "/") && link.dataset.route !== "/")) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }
}

async function showRoute() {
  const match = matchRoute(window.location.hash);
  const heading = document.getElementById("route-heading");
  heading.textContent = match.route.heading;
  document.title = match.route.heading === "Quorvia" ? "Quorvia" : `${match.route.heading} - Quorvia`;
  markCurrent(match.route);
  leaving?.abort();
  const current = new AbortController();
  leaving = current;
  const root = fill(document.getElementById("screen"));
  try {
    const screen = await import(`./screens/${match.route.screen}.js`);
    if (current.signal.aborted) return;
    await screen.render(root, { path: match.path, params: match.params, query: match.query, signal: current.signal });
  } catch (e) {
    if (current.signal.aborted) return;
    console.error(`the screen ${match.route.screen} failed: ${errorText(e)}`);
    root.append(el("p", { class: "message", dataset: { kind: "error" } }, errorText(e)));
  }
}

// The files a first launch was given, taken once for the whole page: later screens (and the
// window tests' own script) read them here rather than take them again.
async function takeStartFiles() {
  try {
    return await invoke("host_take_pending_files");
  } catch (e) {
    console.error("the files the program was started with could not be taken: " + errorText(e));
    return [];
  }
}

function showSelfTestLine(list, line) {
  console.log(line);
  list.append(el("li", {}, line));
}

async function selfTest(files) {
  const argument = files.find((file) => file.startsWith(kSelfTestPrefix));
  if (argument === undefined) return;
  const list = el("ul", { id: "selftest" });
  document.getElementById("app").append(list);
  await runSelfTest(argument.slice(kSelfTestPrefix.length), {
    invoke,
    channel,
    listen,
    connectApi,
    document,
    location: window.location,
    say: (line) => showSelfTestLine(list, line),
  });
}

// A failure that belongs to no screen (a file handed to the program that does not open), kept
// above the screen until the person dismisses it.
function notice(text) {
  let list = document.getElementById("notices");
  if (list === null) {
    list = el("ul", { id: "notices", class: "notices" });
    document.getElementById("app").prepend(list);
  }
  const dismiss = el("button", { type: "button" }, "Dismiss");
  const item = el("li", { class: "message", dataset: { kind: "error" } }, text, " ", dismiss);
  dismiss.addEventListener("click", () => item.remove());
  list.append(item);
}

async function openDocument(path) {
  try {
    await openDocumentWindow(invoke, path);
  } catch (e) {
    notice(`${path} could not be opened: ${errorText(e)}`);
  }
}

// Documents open from the window the program started with; a window of its own (a document, the
// Workbench, the sign-in popup: the routes that take paths below them) leaves them to it, as every
// window hears the same events.
const opensDocuments = matchRoute(window.location.hash).route.below !== true;

document.body.prepend(sidebar());
window.addEventListener("hashchange", showRoute);
showRoute();
window.qvrStartFiles = takeStartFiles();
window.qvrStartFiles.then(selfTest);
if (opensDocuments) {
  window.qvrStartFiles.then((files) => files.filter(isReportFileName).forEach(openDocument));
  listen("qvr://file-opened", (file) => (typeof file === "string" && isReportFileName(file) ? openDocument(file) : undefined));
}
