import { routeHeading } from "./router.js";

function showRoute() {
  const heading = document.getElementById("route-heading");
  const text = routeHeading(window.location.hash);
  heading.textContent = text;
  document.title = text === "Quorvia" ? "Quorvia" : `${text} - Quorvia`;
}

window.addEventListener("hashchange", showRoute);
showRoute();
