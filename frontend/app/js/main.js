import { channel, invoke } from "./ipc.js";
import { routeHeading } from "./router.js";
import { kSelfTestPrefix, runSelfTest } from "./selftest.js";

function showRoute() {
  const heading = document.getElementById("route-heading");
  const text = routeHeading(window.location.hash);
  heading.textContent = text;
  document.title = text === "Quorvia" ? "Quorvia" : `${text} - Quorvia`;
}

// The files a first launch was given, taken once for the whole page: later screens (and the
// window tests' own script) read them here rather than take them again.
async function takeStartFiles() {
  try {
    return await invoke("host_take_pending_files");
  } catch (e) {
    console.error("the files the program was started with could not be taken: " + JSON.stringify(e));
    return [];
  }
}

function showSelfTestLine(list, line) {
  console.log(line);
  const item = document.createElement("li");
  item.textContent = line;
  list.append(item);
}

async function selfTest(files) {
  const argument = files.find((file) => file.startsWith(kSelfTestPrefix));
  if (argument === undefined) return;
  const list = document.createElement("ul");
  list.id = "selftest";
  document.getElementById("app").append(list);
  await runSelfTest(argument.slice(kSelfTestPrefix.length), {
    invoke,
    channel,
    document,
    say: (line) => showSelfTestLine(list, line),
  });
}

window.addEventListener("hashchange", showRoute);
showRoute();
window.qvrStartFiles = takeStartFiles();
window.qvrStartFiles.then(selfTest);
