// Hash routes of the front end. Every window shows index.html; its route lives in the address's
// fragment, so a Query Workbench or document window is the same page under another hash.

const routes = [
  { path: "/account/workbench", heading: "Query Workbench" },
  { path: "/desktop/document", heading: "Document" },
  { path: "/login", heading: "Sign in" },
];

/** The route a location hash names: its path (before any "?") and its query parameters. */
export function parseHash(hash) {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const mark = text.indexOf("?");
  const path = mark < 0 ? text : text.slice(0, mark);
  const query = new URLSearchParams(mark < 0 ? "" : text.slice(mark + 1));
  return { path: path === "" ? "/" : path, query };
}

/** The heading of the screen a hash opens: the route whose path is the hash's path or begins it
 * at a "/", else the start screen's. */
export function routeHeading(hash) {
  const { path } = parseHash(hash);
  for (const route of routes) {
    if (path === route.path || path.startsWith(route.path + "/")) return route.heading;
  }
  return "Quorvia";
}
