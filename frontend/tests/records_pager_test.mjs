import assert from "node:assert/strict";
import test from "node:test";

import { RecordsPager, readRecordsPage } from "../app/js/records_pager.js";

// The records route over versions of a dataset kept here: a page at `cursor` of `limit` rows of
// the version asked (the newest when none), its trailer's cursor null at the end. `cut` drops the
// trailer of the next read, as a connection closed mid-page would.
function recordsRoute(versions) {
  const route = {
    versions,
    current: versions.length,
    asked: [],
    cut: false,
    async readPage({ cursor, manifestVersion, limit }) {
      route.asked.push({ cursor, manifestVersion });
      const version = manifestVersion ?? route.current;
      const rows = route.versions[version - 1];
      const end = Math.min(cursor + limit, rows.length);
      const lines = rows.slice(cursor, end).map((r) => ({ ...r }));
      if (route.cut) {
        route.cut = false;
        return [lines];
      }
      lines.push({ __next: { cursor: end < rows.length ? end : null, manifestVersion: version, generation: 1 } });
      // In batches as the chunks of an answer come, the trailer alone in the last.
      const half = Math.ceil((lines.length - 1) / 2);
      return (async function* () { yield lines.slice(0, half); yield lines.slice(half, -1); yield lines.slice(-1); })();
    },
  };
  return route;
}

const ids = (pager) => pager.rows.map((r) => r.__rowId);
const made = (n, tag) => Array.from({ length: n }, (_, i) => ({ __rowId: i + 1, tag }));

test("pages go forward by the trailer's cursor and back by where each page began", async () => {
  const route = recordsRoute([made(25, "v1")]);
  const pager = new RecordsPager(route.readPage, 10);
  const steps = [
    ["first", 1, [1, 10], true, false],
    ["next", 2, [11, 20], true, true],
    ["next", 3, [21, 25], false, true],
    ["next", 3, [21, 25], false, true],
    ["previous", 2, [11, 20], true, true],
    ["previous", 1, [1, 10], true, false],
    ["previous", 1, [1, 10], true, false],
    ["next", 2, [11, 20], true, true],
  ];
  for (const [step, page, [from, to], hasNext, hasPrevious] of steps) {
    await pager[step]();
    const label = `${step} to page ${page}`;
    assert.equal(pager.pageNumber, page, label);
    assert.deepEqual(ids(pager), Array.from({ length: to - from + 1 }, (_, i) => from + i), label);
    assert.equal(pager.hasNext, hasNext, label);
    assert.equal(pager.hasPrevious, hasPrevious, label);
  }
  // The steps past either end asked nothing.
  assert.equal(route.asked.length, 6);
});

test("later pages read the version the first page read until paging starts anew", async () => {
  const route = recordsRoute([made(15, "v1")]);
  const pager = new RecordsPager(route.readPage, 10);
  await pager.first();
  route.versions.push(made(30, "v2"));
  route.current = 2;
  await pager.next();
  assert.deepEqual(pager.rows.map((r) => r.tag), Array(5).fill("v1"));
  assert.equal(pager.hasNext, false);
  await pager.previous();
  assert.deepEqual(route.asked.map((a) => a.manifestVersion), [null, 1, 1]);
  await pager.first();
  await pager.next();
  assert.deepEqual(pager.rows.map((r) => r.tag), Array(10).fill("v2"));
  assert.equal(pager.hasNext, true);
});

test("a page cut short or going on past its trailer is refused and the shown page stays", async () => {
  const route = recordsRoute([made(25, "v1")]);
  const pager = new RecordsPager(route.readPage, 10);
  await pager.first();
  await pager.next();
  route.cut = true;
  await assert.rejects(pager.next(), /ended before its cursor line/);
  assert.equal(pager.pageNumber, 2);
  assert.deepEqual(ids(pager), [11, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
  assert.equal(pager.hasNext, true);
  await pager.next();
  assert.equal(pager.pageNumber, 3);

  const bad = [
    [[[{ a: 1 }, { __next: { cursor: null } }, { a: 2 }]], /goes on after its cursor line/],
    [[[{ a: 1 }, { __next: { cursor: null } }], [{ a: 2 }]], /goes on after its cursor line/],
    [[[{ a: 1 }, { __next: { cursor: null } }], [{ __next: { cursor: 5 } }]], /goes on after its cursor line/],
    [[[{ a: 1 }, { __next: null }]], /malformed/],
    [[[{ a: 1 }], []], /ended before/],
    [[], /ended before/],
  ];
  for (const [batches, why] of bad) await assert.rejects(readRecordsPage(batches), why, JSON.stringify(batches));
  const whole = { rows: [{ a: 1 }, { a: 2 }], next: { cursor: null } };
  assert.deepEqual(await readRecordsPage([[{ a: 1 }, { a: 2 }, { __next: { cursor: null } }]]), whole);
  assert.deepEqual(await readRecordsPage([[{ a: 1 }], [], [{ a: 2 }], [{ __next: { cursor: null } }]]), whole);
});

test("a second step while a page is read waits for that read instead of asking again", async () => {
  const route = recordsRoute([made(35, "v1")]);
  const pager = new RecordsPager(route.readPage, 10);
  await pager.first();
  const [a, b] = [pager.next(), pager.next()];
  await Promise.all([a, b]);
  assert.equal(pager.pageNumber, 2);
  assert.deepEqual(route.asked.map((x) => x.cursor), [0, 10]);
});
