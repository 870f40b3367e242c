// Hash routes of the front end. Every window shows index.html; its route lives in the address's
// fragment, so a Query Workbench or document window is the same page under another hash. Each
// route names the screen module (js/screens/{screen}.js) that draws it; a hash no route matches
// opens the start screen.

/// The routes in the order they are tried. `pattern` is a path whose "{name}" segments are taken
/// as parameters; with `below`, paths under the pattern at a "/" open the route too (the windows'
/// own routes, whose later segments the screen reads itself). `nav` puts the route in the sidebar.
export const routes = [
  { pattern: "/", screen: "start", heading: "Quorvia" },
  { pattern: "/profile", screen: "profile", heading: "Local profile", nav: true },
  { pattern: "/libraries", screen: "libraries", heading: "Libraries", nav: true },
  { pattern: "/connections", screen: "connections", heading: "Connections", nav: true },
  { pattern: "/connections/{id}", screen: "connections", heading: "Connections" },
  { pattern: "/import", screen: "import", heading: "Import", nav: true },
  { pattern: "/datasets", screen: "datasets", heading: "Datasets", nav: true },
  { pattern: "/datasets/{id}", screen: "datasets", heading: "Datasets" },
  { pattern: "/datasets/{id}/writeback", screen: "writeback_settings", heading: "Write-back settings" },
  { pattern: "/approvals", screen: "approvals", heading: "Approvals", nav: true },
  { pattern: "/reports", screen: "reports", heading: "Reports", nav: true },
  { pattern: "/reports/{id}", screen: "reports", heading: "Reports" },
  { pattern: "/account/workbench", screen: "workbench", heading: "Query Workbench", below: true, nav: true },
  { pattern: "/desktop/document", screen: "document", heading: "Document", below: true },
  { pattern: "/login", screen: "login", heading: "Sign in", below: true },
  { pattern: "/about", screen: "about", heading: "About", nav: true },
];

const startRoute = routes[0];

/// The routes the sidebar lists, in its order.
export const navigation = routes.filter((route) => route.nav);

/** The route a location hash names: its path (before any "?") and its query parameters. */
export function parseHash(hash) {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const mark = text.indexOf("?");
  const path = mark < 0 ? text : text.slice(0, mark);
  const query = new URLSearchParams(mark < 0 ? "" : text.slice(mark + 1));
  return { path: path === "" ? "/" : path, query };
}

// The parameters `pattern` takes from `path`, or null when it does not match. A segment that does
// not decode matches nothing.
function matchPattern(route, path) {
  const want = route.pattern.split("/");
  const have = path.split("/");
  if (have.length < want.length || (have.length > want.length && !route.below)) return null;
  const params = {};
  for (let i = 0; i < want.length; i += 1) {
    const part = want[i];
    if (part.startsWith("{") && part.endsWith("}")) {
      if (have[i] === "") return null;
      try {
        params[part.slice(1, -1)] = decodeURIComponent(have[i]);
      } catch {
        return null;
      }
    } else if (part !== have[i]) {
      return null;
    }
  }
  return params;
}

/** What `hash` opens: the route table's entry, the hash's path, the parameters its pattern took
 * and the query; the start screen's entry when no route matches. */
export function matchRoute(hash) {
  const { path, query } = parseHash(hash);
  for (const route of routes) {
    const params = matchPattern(route, path);
    if (params !== null) return { route, path, params, query };
  }
  return { route: startRoute, path, params: {}, query };
}

/** The heading of the screen a hash opens. */
export function routeHeading(hash) {
  return matchRoute(hash).route.heading;
}

/** The hash of `path` with the query `query` (an object or URLSearchParams; none: no "?"). Path
 * segments from data must be given through `encodeURIComponent` by the caller. */
export function hashOf(path, query) {
  const params = new URLSearchParams(query instanceof URLSearchParams ? query : Object.entries(query ?? {}));
  const text = params.toString();
  return "#" + path + (text === "" ? "" : "?" + text);
}
