import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import test from "node:test";

import { hasObject, JsonEditError, setMember } from "../app/js/json_edit.js";
import { readReportFile, renameReport } from "../app/js/report_file.js";
import { crc32, readZip, rewriteZip, ZipError } from "../app/js/zip.js";

// Archives written by Python's zipfile, the outside writer the reader is held to. The script
// takes a JSON list of members [name, text or {"bytes": n}, "stored"|"deflated"] and options, and
// writes the archive's bytes on standard output: to a seekable file, or straight into the
// unseekable pipe (then every member has a data descriptor), with an optional comment.
const kWriter = String.raw`
import io, json, sys, zipfile
layout = json.loads(sys.argv[1])
methods = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED}
def content(value):
    if isinstance(value, dict):
        return bytes((i * 7 + i // 251) % 256 for i in range(value["bytes"]))
    return value.encode("utf-8")
def write(target):
    with zipfile.ZipFile(target, "w") as z:
        for name, value, method in layout["members"]:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6)) if layout.get("info") else name, content(value), compress_type=methods[method])
        if "comment" in layout:
            z.comment = layout["comment"].encode("utf-8")
if layout.get("pipe"):
    write(sys.stdout.buffer)
else:
    buffer = io.BytesIO()
    write(buffer)
    sys.stdout.buffer.write(buffer.getvalue())
`;

let python = null;
try {
  execFileSync("python3", ["-c", "import zipfile"]);
  python = "python3";
} catch {
  python = null;
}
const needsPython = { skip: python === null ? "python3 is not installed" : false };

function pythonZip(layout) {
  return new Uint8Array(execFileSync(python, ["-c", kWriter, JSON.stringify(layout)], { maxBuffer: 64 << 20 }));
}

// The same content Python wrote for {"bytes": n}.
function pattern(n) {
  return Uint8Array.from({ length: n }, (_, i) => (i * 7 + Math.floor(i / 251)) % 256);
}

const utf8 = (text) => new TextEncoder().encode(text);

test("members Python writes read back byte for byte, stored or deflated, in any layout", needsPython, async () => {
  const members = [
    ["manifest.json", '{"kind":"report"}', "deflated"],
    ["datasets/1-sales/rows.ndjson", { bytes: 300_000 }, "deflated"],
    ["report.json", "", "stored"],
    ["Données é/😀.txt", "noms en UTF-8", "deflated"],
    ["raw.bin", { bytes: 70_000 }, "stored"],
  ];
  const layouts = [
    ["a seekable file", {}],
    ["written into a pipe, with data descriptors", { pipe: true }],
    ["with an archive comment", { comment: "a comment that holds PK\u0005\u0006 as text" }],
  ];
  for (const [layout, options] of layouts) {
    const archive = readZip(pythonZip({ members, ...options }));
    assert.deepEqual(
      archive.entries.map((e) => e.name),
      members.map((m) => m[0]),
      layout,
    );
    for (const [name, value] of members) {
      const want = typeof value === "string" ? utf8(value) : pattern(value.bytes);
      assert.deepEqual(await archive.read(name), want, `${layout}: ${name}`);
    }
  }
});

test("a damaged archive is refused with what is wrong, never read as other contents", needsPython, async () => {
  const good = pythonZip({ members: [["a.txt", "x".repeat(5000) + "tail", "deflated"], ["b.txt", "stored text", "stored"]] });
  const archive = readZip(good);
  const a = archive.find("a.txt");
  const b = archive.find("b.txt");
  const cases = [
    ["no end record", (z) => z.subarray(0, z.length - 10), /end of central directory/],
    ["a flipped byte in deflated data", (z) => flip(z, dataStart(z, a) + 2), /CRC-32|inflate/],
    ["a flipped byte in stored data", (z) => flip(z, dataStart(z, b) + 1), /CRC-32/],
    ["a directory size past the file", (z) => put32(z, endOf(z) + 12, 0x7fffffff), /outside the file/],
    ["a local header moved away", (z) => put32(z, dirEntryOf(z, 0) + 42, 1), /local header/],
    ["a size claimed smaller than what inflates", (z) => put32(z, dirEntryOf(z, 0) + 24, 100), /inflates past/],
    ["a size claimed larger than what inflates", (z) => put32(z, dirEntryOf(z, 0) + 24, 9000), /not its size/],
    ["an unknown method", (z) => put16(z, dirEntryOf(z, 0) + 10, 12), /method 12/],
    ["an encrypted member", (z) => put16(z, dirEntryOf(z, 0) + 8, 1), /encrypted/],
    ["a claimed size past what is read", (z) => put32(z, dirEntryOf(z, 0) + 24, 0xfffffff0), /more than the \d+ read/],
  ];
  for (const [what, damage, why] of cases) {
    const bytes = damage(Uint8Array.from(good));
    await assert.rejects(
      async () => {
        const z = readZip(bytes);
        await z.read("a.txt");
        await z.read("b.txt");
      },
      (e) => e instanceof ZipError && why.test(e.message),
      what,
    );
  }
});

test("the CRC-32 is zlib's", () => {
  const cases = [
    ["", 0],
    ["a", 0xe8b7be43],
    ["123456789", 0xcbf43926],
    ["The quick brown fox jumps over the lazy dog", 0x414fa339],
  ];
  for (const [text, want] of cases) assert.equal(crc32(utf8(text)), want, text);
});

test("a report file lists its report and datasets from its manifest", needsPython, async () => {
  const manifest = {
    formatVersion: 6,
    kind: "report",
    createdAt: "2026-01-02T03:04:05Z",
    savedBy: { app: "tabrix-qvrr", version: "0.1.0" },
    report: { name: "Q1 <b>sales</b>", kind: "dashboard", pages: 2, visuals: 5 },
    datasets: [
      { dir: "datasets/1-regions", name: "Regions", mode: "kept", rowCount: 3 },
      { dir: "datasets/2-x", name: "Sales]Q1", mode: { live: null }, rowCount: 0 },
    ],
  };
  const file = pythonZip({ members: [["report.json", "{}", "deflated"], ["manifest.json", JSON.stringify(manifest), "deflated"]] });
  const listed = await readReportFile(file);
  assert.deepEqual(listed.report, { name: "Q1 <b>sales</b>", kind: "dashboard", pages: 2, visuals: 5 });
  assert.deepEqual(listed.datasets, [
    { name: "Regions", mode: "kept", rowCount: 3 },
    { name: "Sales]Q1", mode: "live", rowCount: 0 },
  ]);
  const refusals = [
    ["no manifest", [["report.json", "{}", "stored"]], /no manifest.json/],
    ["a manifest that is no JSON", [["manifest.json", "{", "stored"]], /not JSON/],
    ["another kind of file", [["manifest.json", '{"kind":"dataset"}', "stored"]], /a dataset file/],
  ];
  for (const [what, members, why] of refusals) {
    await assert.rejects(readReportFile(pythonZip({ members })), (e) => e instanceof ZipError && why.test(e.message), what);
  }
  await assert.rejects(readReportFile(utf8("not a zip at all, just some text")), ZipError);
});

// Byte surgery on an archive: the end record, the n-th directory entry, a member's data.
function view(z) {
  return new DataView(z.buffer, z.byteOffset, z.byteLength);
}
function endOf(z) {
  for (let at = z.length - 22; at >= 0; at -= 1) if (view(z).getUint32(at, true) === 0x06054b50) return at;
  throw new Error("no end record");
}
function dirEntryOf(z, n) {
  let at = view(z).getUint32(endOf(z) + 16, true);
  for (let i = 0; i < n; i += 1) {
    const v = view(z);
    at += 46 + v.getUint16(at + 28, true) + v.getUint16(at + 30, true) + v.getUint16(at + 32, true);
  }
  return at;
}
function dataStart(z, entry) {
  const v = view(z);
  return entry.offset + 30 + v.getUint16(entry.offset + 26, true) + v.getUint16(entry.offset + 28, true);
}
function flip(z, at) {
  z[at] ^= 0x55;
  return z;
}
function put32(z, at, value) {
  view(z).setUint32(at, value, true);
  return z;
}
function put16(z, at, value) {
  view(z).setUint16(at, value, true);
  return z;
}

// Python's zipfile reading an archive: each member's name, CRC-checked bytes (as hex) and its
// compression, and testzip's verdict.
const kReader = String.raw`
import io, json, sys, zipfile
with zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read())) as z:
    print(json.dumps({"bad": z.testzip(), "members": [[i.filename, z.read(i).hex(), i.compress_type] for i in z.infolist()]}))
`;

function pythonRead(bytes) {
  return JSON.parse(execFileSync(python, ["-c", kReader], { input: bytes, maxBuffer: 64 << 20 }).toString("utf8"));
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");

test("an archive written again keeps every other member's bytes and deflates the changed ones, as zipfile reads it", needsPython, async () => {
  const members = [
    ["manifest.json", '{"kind":"report","report":{"name":"Old"}}', "deflated"],
    ["report.json", '{"reportName":"Old"}', "stored"],
    ["Données é/rows.ndjson", { bytes: 200_000 }, "deflated"],
    ["raw.bin", { bytes: 5_000 }, "stored"],
  ];
  for (const pipe of [false, true]) {
    const original = pythonZip({ members, pipe });
    const before = pythonRead(original);
    const changed = utf8('{"reportName":"Neu é 😀"}');
    const rewritten = await rewriteZip(readZip(original), new Map([["report.json", changed]]));
    const after = pythonRead(rewritten);
    assert.equal(after.bad, null, "testzip");
    assert.deepEqual(after.members.map((m) => m[0]), before.members.map((m) => m[0]), "names in order");
    for (const [i, [name, data, method]] of after.members.entries()) {
      if (name === "report.json") {
        assert.equal(data, hex(changed));
        assert.equal(method, 8, "the changed member is deflated");
      } else {
        assert.deepEqual([name, data, method], before.members[i], `${name} as it was`);
      }
    }
    // Our own reader takes what it wrote.
    assert.deepEqual(await readZip(rewritten).read("report.json"), changed);
  }
  await assert.rejects(rewriteZip(readZip(pythonZip({ members })), new Map([["nope", utf8("")]])), ZipError);
});

test("a report renamed changes its document's and its manifest's name and nothing else of them", needsPython, async () => {
  const report = '{\n  "reportName": "Q1 <b>plan</b>",\n  "datasets": [{"datasetId": 18446744073709551615, "x": 1.50}],\n  "reportName": "Q1 later"\n}';
  const manifest = '{"formatVersion":1,"kind":"report","report":{"name":"Q1 later","kind":"dashboard","pages":0,"visuals":0},"datasets":[]}';
  const original = pythonZip({ members: [["manifest.json", manifest, "deflated"], ["report.json", report, "deflated"]] });
  const renamed = await renameReport(original, 'Sales "é" \\ 😀');
  const archive = readZip(renamed);
  const doc = await archive.text("report.json");
  // Of a name given twice the last is the one readers take, and the one changed; the 64-bit id
  // and the number's spelling stay as they were written.
  assert.equal(doc, report.replace('"Q1 later"', JSON.stringify('Sales "é" \\ 😀')));
  assert.equal(JSON.parse(await archive.text("manifest.json")).report.name, 'Sales "é" \\ 😀');
  assert.equal((await readReportFile(renamed)).report.name, 'Sales "é" \\ 😀');
  assert.equal(pythonRead(renamed).bad, null);
  // A document without the name gets it; a manifest without a summary is left as it is.
  const bare = pythonZip({ members: [["manifest.json", '{"kind":"report"}', "stored"], ["report.json", "{ }", "stored"]] });
  const named = readZip(await renameReport(bare, "New"));
  assert.equal(await named.text("report.json"), '{ "reportName": "New"}');
  assert.equal(await named.text("manifest.json"), '{"kind":"report"}');
});

test("members are set in place, added when missing, and a text that is no object is refused", () => {
  const cases = [
    ['{"a":1,"b":{"c":[1,{"c":2}],"d":"x\\"}"}}', ["b", "d"], "y", '{"a":1,"b":{"c":[1,{"c":2}],"d":"y"}}'],
    ['{"a":1,"b":{}}', ["b", "d"], 3, '{"a":1,"b":{"d": 3}}'],
    ['{"a":1}', ["z"], null, '{"a":1, "z": null}'],
    [' {"a" : [ "}" ] , "b":2 } ', ["b"], "t", ' {"a" : [ "}" ] , "b":"t" } '],
  ];
  for (const [text, path, value, want] of cases) assert.equal(setMember(text, path, value), want, text);
  for (const [text, path] of [["[1]", ["a"]], ['{"a":1}', ["a", "b"]], ['{"a":', ["a"]], ['{"a":"x}', ["a"]], ["", ["a"]]]) {
    assert.throws(() => setMember(text, path, 1), JsonEditError, text);
  }
  assert.equal(hasObject('{"report":{}}', ["report"]), true);
  assert.equal(hasObject('{"report":[]}', ["report"]), false);
});
