// The Sign in screen (#/login, the sign-in popup at #/login?popup=1): the local profile form, and
// where this build talks to the cloud, "Sign in with your browser". The shell then tells every
// window "qvr://signed-in", which closes the popup, or "qvr://signin-failed" with the sentence a
// person reads.

import { invoke, listen } from "../ipc.js";
import { el } from "../ui/dom.js";
import { makeMessage } from "../ui/message.js";
import { render as renderProfile } from "./profile.js";

/// Draws the screen for `route` into `root`.
export async function render(root, route = {}) {
  const popup = route.query?.get("popup") === "1";
  if (popup) {
    document.documentElement.dataset.popup = "true";
    route.signal?.addEventListener("abort", () => delete document.documentElement.dataset.popup);
  }
  const message = makeMessage();
  const cloud = el("section", { id: "signin-cloud" });
  const local = el("section", { id: "signin-local" });
  root.append(cloud, message.element, local);
  let info = null;
  try {
    info = await invoke("host_info");
  } catch (e) {
    message.error(e);
  }
  if (route.signal?.aborted) return;
  if (info !== null && info.localOnly === false) {
    const button = el("button", { type: "button", id: "signin-browser" }, "Sign in with your browser");
    let ended = false;
    cloud.append(el("p", {}, "Sign in to Quorvia in your web browser; this window closes once it is done."), button);
    const stops = [
      listen("qvr://signed-in", async () => {
        ended = true;
        message.success("Signed in.");
        if (popup) {
          try {
            await invoke("plugin:window|close");
          } catch (e) {
            message.error(e);
          }
        }
      }),
      listen("qvr://signin-failed", (text) => {
        ended = true;
        button.disabled = false;
        message.error(typeof text === "string" ? text : JSON.stringify(text));
      }),
    ];
    route.signal?.addEventListener("abort", () => stops.forEach((stop) => stop()));
    button.addEventListener("click", async () => {
      message.clear();
      ended = false;
      button.disabled = true;
      try {
        await invoke("signin_browser");
        if (!ended) message.success("Your browser is open: finish signing in there.");
      } catch (e) {
        button.disabled = false;
        message.error(e);
      }
    });
  }
  local.append(el("h2", {}, "Local profile"));
  await renderProfile(local, route);
}
