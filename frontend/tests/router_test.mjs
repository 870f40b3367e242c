import assert from "node:assert/strict";
import test from "node:test";

import { parseHash, routeHeading } from "../app/js/router.js";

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
