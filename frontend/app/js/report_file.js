// What a document window lists of a report file: its manifest's report summary and datasets,
// read through our own ZIP reader. The program checks the file again whenever it takes it in;
// this reading is for showing only, so it refuses what it cannot show rather than guess.

import { hasObject, setMember } from "./json_edit.js";
import { readZip, rewriteZip, ZipError } from "./zip.js";

/// The manifest's member.
export const kManifestMember = "manifest.json";
/// The report document's member.
export const kReportMember = "report.json";
/// The most a manifest is read to: it lists a report and its datasets, never rows.
const kMaxManifestBytes = 16 * 1024 * 1024;

function text(value, fallback = "") {
  return typeof value === "string" ? value : fallback;
}

// A word written as itself or as an object holding only the word's key.
function word(value) {
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object" && !Array.isArray(value)) return Object.keys(value)[0] ?? "";
  return "";
}

function count(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

/// The listing of the report file `bytes`: {report: {name, kind, pages, visuals}, datasets:
/// [{name, mode, rowCount}], formatVersion, members (every member's name)}. Rejects with a
/// ZipError for a file that is not a ZIP archive, has no manifest or whose manifest is no report's.
export async function readReportFile(bytes) {
  const archive = readZip(bytes);
  if (!archive.find(kManifestMember)) throw new ZipError(`the file has no ${kManifestMember}`);
  let manifest;
  try {
    manifest = JSON.parse(await archive.text(kManifestMember, kMaxManifestBytes));
  } catch (e) {
    throw e instanceof ZipError ? e : new ZipError(`${kManifestMember} is not JSON: ${e.message}`);
  }
  if (manifest === null || typeof manifest !== "object" || Array.isArray(manifest)) {
    throw new ZipError(`${kManifestMember} is not an object`);
  }
  const kind = text(manifest.kind, "report");
  if (kind !== "report") throw new ZipError(`the file is a ${kind} file, not a report`);
  const report = manifest.report !== null && typeof manifest.report === "object" ? manifest.report : {};
  const datasets = Array.isArray(manifest.datasets) ? manifest.datasets : [];
  return {
    formatVersion: count(manifest.formatVersion),
    report: { name: text(report.name), kind: text(report.kind, "dashboard"), pages: count(report.pages), visuals: count(report.visuals) },
    datasets: datasets
      .filter((d) => d !== null && typeof d === "object")
      .map((d) => ({ name: text(d.name), mode: word(d.mode), rowCount: count(d.rowCount) })),
    members: archive.entries.map((entry) => entry.name),
  };
}

/// The report file `bytes` with its report named `name`: the report document's "reportName" and
/// the manifest's summary of it ("report"."name", when the manifest has that summary) changed in
/// place, every other member and byte of theirs as it was.
export async function renameReport(bytes, name) {
  const archive = readZip(bytes);
  if (!archive.find(kReportMember)) throw new ZipError(`the file has no ${kReportMember}`);
  const encoder = new TextEncoder();
  const replaced = new Map();
  const edit = async (member, path) => {
    const text = await archive.text(member, kMaxManifestBytes);
    try {
      replaced.set(member, encoder.encode(setMember(text, path, name)));
    } catch (e) {
      throw new ZipError(`${member} is not a JSON object: ${e.message}`);
    }
  };
  await edit(kReportMember, ["reportName"]);
  if (archive.find(kManifestMember) && hasObject(await archive.text(kManifestMember, kMaxManifestBytes), ["report"])) {
    await edit(kManifestMember, ["report", "name"]);
  }
  return rewriteZip(archive, replaced);
}
