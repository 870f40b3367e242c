import assert from "node:assert/strict";
import test from "node:test";

import { hashOf, matchRoute, navigation, parseHash, routeHeading } from "../app/js/router.js";

test("each window's route opens its screen", () => {
  const cases = [
    ["", "Quorvia"],
    ["#", "Quorvia"],
    ["#/", "Quorvia"],
    ["#/account/workbench", "Query Workbench"],
    ["#/account/workbench?fromAsk=q1&owner=7&side=local", "Query Workbench"],
    ["#/desktop/document", "Document"],
    ["#/desktop/document?path=%2Fhome%2Fa%2FQ1.qvrr", "Document"],
    ["#/login?popup=1", "Sign in"],
    ["#/account/workbenches", "Quorvia"],
    ["#/Login?popup=1", "Quorvia"],
    ["#/nowhere", "Quorvia"],
  ];
  for (const [hash, heading] of cases) assert.equal(routeHeading(hash), heading, hash);
});

test("a route's query is read as the page's address would be", () => {
  const { path, query } = parseHash("#/desktop/document?path=%2Fhome%2Fa%20b.qvrr&x=1");
  assert.equal(path, "/desktop/document");
  assert.equal(query.get("path"), "/home/a b.qvrr");
  assert.equal(query.get("x"), "1");
});

test("screens are found by their patterns, taking the parameters a pattern names", () => {
  const cases = [
    ["#/profile", "profile", {}],
    ["#/libraries", "libraries", {}],
    ["#/connections", "connections", {}],
    ["#/connections/pg%2F1?owner=7", "connections", { id: "pg/1" }],
    ["#/import", "import", {}],
    ["#/datasets", "datasets", {}],
    ["#/datasets/12", "datasets", { id: "12" }],
    ["#/datasets/12/writeback", "writeback_settings", { id: "12" }],
    ["#/datasets/12/records", "start", {}],
    ["#/datasets/", "start", {}],
    ["#/datasets/%E0%A4%A", "start", {}],
    ["#/reports", "reports", {}],
    ["#/reports/new?owner=7", "reports", { id: "new" }],
    ["#/reports/31", "reports", { id: "31" }],
    ["#/reports/31/print", "start", {}],
    ["#/profile/x", "start", {}],
    ["#/account/workbench/q1", "workbench", {}],
    ["#/login?popup=1", "login", {}],
    ["#/about", "about", {}],
    ["#/about/x", "start", {}],
    ["#/<img src=x onerror=alert(1)>", "start", {}],
  ];
  for (const [hash, screen, params] of cases) {
    const match = matchRoute(hash);
    assert.equal(match.route.screen, screen, hash);
    assert.deepEqual(match.params, params, hash);
  }
  assert.equal(matchRoute("#/connections/pg?owner=7").query.get("owner"), "7");
});

test("every sidebar screen is a route of its own, and a hash made for it opens it", () => {
  assert.deepEqual(
    navigation.map((r) => [r.pattern, r.heading]),
    [
      ["/profile", "Local profile"],
      ["/libraries", "Libraries"],
      ["/connections", "Connections"],
      ["/import", "Import"],
      ["/datasets", "Datasets"],
      ["/approvals", "Approvals"],
      ["/reports", "Reports"],
      ["/account/workbench", "Query Workbench"],
      ["/about", "About"],
    ],
  );
  const hash = hashOf("/datasets/" + encodeURIComponent("a b/c"), { owner: "7", q: "x&y" });
  assert.equal(hash, "#/datasets/a%20b%2Fc?owner=7&q=x%26y");
  const match = matchRoute(hash);
  assert.deepEqual([match.route.screen, match.params.id, match.query.get("q")], ["datasets", "a b/c", "x&y"]);
  assert.equal(hashOf("/import"), "#/import");
});
