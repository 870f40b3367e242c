// The documents a person opens on this computer: which names are report files, the id a
// document's recovery copy is kept under, how a path travels in a header, and opening a file in a
// document window of its own. Pure but for `openDocumentWindow`.

/// The endings of the file names the program takes as report files (letter case ignored).
export const kReportFileEndings = [".qvrr", ".package.json", ".qvr-report.json"];

/// Whether `name` names a report file.
export function isReportFileName(name) {
  const lowered = String(name).toLowerCase();
  return kReportFileEndings.some((ending) => lowered.endsWith(ending));
}

/// The recovery id of the document at `path`: "doc-" and the 16 hexadecimal digits of the
/// path's 64-bit FNV-1a hash over its UTF-8 bytes, so that a document keeps one copy however often
/// it is opened, and the id holds only what recovery ids may.
export function recoveryIdOf(path) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of new TextEncoder().encode(path)) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return "doc-" + hash.toString(16).padStart(16, "0");
}

/// The "x-qvr-path" header's value for `path`: percent-encoded, so that any path (spaces,
/// letters past ASCII) travels as header text.
export function pathHeader(path) {
  return encodeURIComponent(path);
}

/// The file name a report's file is offered under: its name without the characters a file name
/// cannot hold (on any system the file may go to) or leading dots, and ".qvrr".
export function reportFileName(name) {
  const plain = String(name).replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").replace(/^[.\s]+/, "").trim();
  return (plain === "" ? "Report" : plain) + ".qvrr";
}

/// The last component of `path` without its last extension, as the recent list names documents.
export function documentName(path) {
  const parts = String(path).split("/").filter((part) => part !== "" && part !== ".");
  const last = parts.at(-1) ?? "";
  if (last === "..") return "";
  const dot = last.lastIndexOf(".");
  return dot > 0 ? last.slice(0, dot) : last;
}

/// Opens the report file `path` in a document window, after reading it once here so that a file
/// that cannot be read is told where the person is rather than in an empty window. Resolves with
/// the new window's label; rejects with the read's or the window's failure.
export async function openDocumentWindow(invoke, path) {
  await invoke("document_read", { path });
  return invoke("window_open_document", { path });
}
