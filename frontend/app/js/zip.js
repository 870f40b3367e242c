// A small ZIP reader for the report files a document window opens, and the writer that stores one
// again with some of its members changed: the central directory read
// from the end record (ZIP64 records and extra fields too), members stored or deflated, deflate
// undone by the browser's own DecompressionStream("deflate-raw"). Every length and offset read
// from the file is checked against the bytes there are, a member never inflates past the size its
// directory entry claims, and its CRC-32 is checked, so a damaged or hostile file is an error,
// never a hang, a huge allocation or wrong contents.

/// A file that is not a ZIP archive this reader can take, or a member that does not read back.
export class ZipError extends Error {
  constructor(message) {
    super(message);
    this.name = "ZipError";
  }
}

const kLocalHeader = 0x04034b50;
const kCentralEntry = 0x02014b50;
const kEnd = 0x06054b50;
const kZip64End = 0x06064b50;
const kZip64Locator = 0x07064b50;
const kLocalHeaderSize = 30;
const kCentralEntrySize = 46;
const kEndSize = 22;
const kZip64EndSize = 56;
const kZip64LocatorSize = 20;
const kMaxCommentSize = 0xffff;
const kFlagEncrypted = 1 << 0;
const kFlagUtf8 = 1 << 11;
const kExtraZip64 = 0x0001;
const kMethodStored = 0;
const kMethodDeflate = 8;

/// The largest member `read` takes unless told otherwise: the size is the directory's claim,
/// and the whole member is held at once.
export const kMaxMemberBytes = 256 * 1024 * 1024;

// Code page 437 from 0x80 up: what a name without the UTF-8 flag means.
const kCp437High =
  "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

function cp437(bytes) {
  let text = "";
  for (const b of bytes) text += b < 0x80 ? String.fromCharCode(b) : kCp437High[b - 0x80];
  return text;
}

const kUtf8 = new TextDecoder("utf-8");

// A little-endian reader over `bytes` that refuses to read past `end`.
class Fields {
  constructor(bytes, at, end, what) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.bytes = bytes;
    this.at = at;
    this.end = end;
    this.what = what;
  }
  need(n) {
    if (this.at + n > this.end) throw new ZipError(`${this.what} is cut short`);
  }
  u16() {
    this.need(2);
    const v = this.view.getUint16(this.at, true);
    this.at += 2;
    return v;
  }
  u32() {
    this.need(4);
    const v = this.view.getUint32(this.at, true);
    this.at += 4;
    return v;
  }
  u64() {
    this.need(8);
    const low = this.view.getUint32(this.at, true);
    const high = this.view.getUint32(this.at + 4, true);
    this.at += 8;
    // Past 2^53 no offset can point into a file held in memory anyway.
    if (high >= 0x200000) throw new ZipError(`${this.what} holds a size past what can be read`);
    return high * 0x100000000 + low;
  }
  take(n) {
    this.need(n);
    const part = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return part;
  }
}

// Where the end record starts: searched back from the end over the longest comment there may be,
// taking the first record whose comment runs exactly to the end of the file.
function findEnd(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const last = bytes.length - kEndSize;
  const first = Math.max(0, last - kMaxCommentSize);
  for (let at = last; at >= first; at -= 1) {
    if (view.getUint32(at, true) === kEnd && view.getUint16(at + 20, true) === bytes.length - at - kEndSize) return at;
  }
  throw new ZipError("the file is not a ZIP archive: it has no end of central directory record");
}

// The central directory's count, size and offset, from the ZIP64 end record when the end record
// points there.
function directoryOf(bytes, endAt) {
  const end = new Fields(bytes, endAt + 4, bytes.length, "the end of central directory record");
  const disk = end.u16();
  const directoryDisk = end.u16();
  end.u16();
  let count = end.u16();
  let size = end.u32();
  let offset = end.u32();
  if (disk !== 0 || directoryDisk !== 0) throw new ZipError("archives split over several disks are not read");
  if (count === 0xffff || size === 0xffffffff || offset === 0xffffffff) {
    const locatorAt = endAt - kZip64LocatorSize;
    const locator = new Fields(bytes, Math.max(0, locatorAt), endAt, "the ZIP64 end locator");
    if (locatorAt < 0 || locator.u32() !== kZip64Locator) throw new ZipError("the ZIP64 end locator is missing");
    locator.u32();
    const recordAt = locator.u64();
    if (recordAt + kZip64EndSize > locatorAt) throw new ZipError("the ZIP64 end record lies outside the file");
    const record = new Fields(bytes, recordAt, locatorAt, "the ZIP64 end record");
    if (record.u32() !== kZip64End) throw new ZipError("the ZIP64 end record is missing");
    record.u64();
    record.u16();
    record.u16();
    record.u32();
    record.u32();
    record.u64();
    count = record.u64();
    size = record.u64();
    offset = record.u64();
  }
  if (offset + size > endAt) throw new ZipError("the central directory lies outside the file");
  if (count * kCentralEntrySize > size) throw new ZipError("the central directory is smaller than its entries");
  return { count, size, offset };
}

// The entry's 32-bit fields that say "in the ZIP64 extra field" replaced from it, in its order.
function applyZip64(extra, entry) {
  const fields = new Fields(extra, 0, extra.length, `the extra field of ${entry.name}`);
  while (fields.at + 4 <= fields.end) {
    const id = fields.u16();
    const length = fields.u16();
    const data = fields.take(length);
    if (id !== kExtraZip64) continue;
    const wide = new Fields(data, 0, data.length, `the ZIP64 field of ${entry.name}`);
    if (entry.size === 0xffffffff) entry.size = wide.u64();
    if (entry.compressedSize === 0xffffffff) entry.compressedSize = wide.u64();
    if (entry.offset === 0xffffffff) entry.offset = wide.u64();
    return;
  }
  if (entry.size === 0xffffffff || entry.compressedSize === 0xffffffff || entry.offset === 0xffffffff) {
    throw new ZipError(`${entry.name} has no ZIP64 field for its sizes`);
  }
}

function readEntries(bytes, directory) {
  const end = directory.offset + directory.size;
  const fields = new Fields(bytes, directory.offset, end, "the central directory");
  const entries = [];
  for (let i = 0; i < directory.count; i += 1) {
    if (fields.u32() !== kCentralEntry) throw new ZipError(`entry ${i + 1} of the central directory has a bad signature`);
    fields.u16();
    fields.u16();
    const flags = fields.u16();
    const method = fields.u16();
    fields.u32();
    const crc32 = fields.u32();
    const compressedSize = fields.u32();
    const size = fields.u32();
    const nameLength = fields.u16();
    const extraLength = fields.u16();
    const commentLength = fields.u16();
    fields.u16();
    fields.u16();
    fields.u32();
    const offset = fields.u32();
    const rawName = fields.take(nameLength);
    const extra = fields.take(extraLength);
    fields.take(commentLength);
    const name = flags & kFlagUtf8 ? kUtf8.decode(rawName) : cp437(rawName);
    const entry = { name, flags, method, crc32, compressedSize, size, offset };
    applyZip64(extra, entry);
    entries.push(entry);
  }
  return entries;
}

let crcTable = null;

/// The CRC-32 (the ZIP and PNG one) of `bytes`.
export function crc32(bytes) {
  if (crcTable === null) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Inflates `data` into exactly `size` bytes, refusing more as soon as it comes.
async function inflate(data, size, name) {
  const out = new Uint8Array(size);
  let filled = 0;
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  const reader = stream.getReader();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (filled + value.length > size) throw new ZipError(`${name} inflates past its size of ${size} bytes`);
      out.set(value, filled);
      filled += value.length;
    }
  } catch (e) {
    if (e instanceof ZipError) {
      reader.cancel().catch(() => {});
      throw e;
    }
    throw new ZipError(`${name} does not inflate: ${e.message}`);
  }
  if (filled !== size) throw new ZipError(`${name} inflates to ${filled} bytes, not its size of ${size}`);
  return out;
}

/// An archive read from `bytes` (a Uint8Array or ArrayBuffer): `entries` in directory order, each
/// {name, method, size, compressedSize, crc32, flags, offset}; `find(name)`; `read(name or
/// entry, maxBytes = kMaxMemberBytes)` the member's bytes, refusing one whose size is past
/// `maxBytes` before anything is held; `text(name, maxBytes)` its UTF-8 text. Throws (or rejects)
/// a ZipError for anything the reader does not take.
export function readZip(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length < kEndSize) throw new ZipError("the file is not a ZIP archive: it is too short");
  const directory = directoryOf(bytes, findEnd(bytes));
  const entries = readEntries(bytes, directory);
  const byName = new Map(entries.map((entry) => [entry.name, entry]));
  const find = (name) => byName.get(name) ?? null;
  const read = async (which, maxBytes = kMaxMemberBytes) => {
    const entry = typeof which === "string" ? find(which) : which;
    if (!entry) throw new ZipError(`the archive has no member ${which}`);
    if (entry.size > maxBytes) throw new ZipError(`${entry.name} holds ${entry.size} bytes, more than the ${maxBytes} read`);
    if (entry.flags & kFlagEncrypted) throw new ZipError(`${entry.name} is encrypted`);
    const data = stored(entry);
    let out;
    if (entry.method === kMethodStored) {
      if (entry.compressedSize !== entry.size) throw new ZipError(`${entry.name} is stored with two sizes`);
      out = data;
    } else if (entry.method === kMethodDeflate) {
      out = await inflate(data, entry.size, entry.name);
    } else {
      throw new ZipError(`${entry.name} uses compression method ${entry.method}, which is not read`);
    }
    if (crc32(out) !== entry.crc32) throw new ZipError(`${entry.name} fails its CRC-32 check`);
    return out;
  };
  // The member's bytes as the file holds them (compressed or not), for a copy that keeps them.
  const stored = (entry) => {
    const local = new Fields(bytes, entry.offset, directory.offset, `the local header of ${entry.name}`);
    if (local.u32() !== kLocalHeader) throw new ZipError(`the local header of ${entry.name} has a bad signature`);
    local.take(kLocalHeaderSize - 4 - 4);
    const nameLength = local.u16();
    const extraLength = local.u16();
    local.take(nameLength + extraLength);
    return new Fields(bytes, local.at, directory.offset, `the data of ${entry.name}`).take(entry.compressedSize);
  };
  const text = async (name, maxBytes = kMaxMemberBytes) => {
    const member = await read(name, maxBytes);
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(member);
    } catch {
      throw new ZipError(`${name} is not UTF-8 text`);
    }
  };
  return { entries, find, read, text, stored };
}

// Deflates `data` with the browser's own CompressionStream("deflate-raw").
async function deflate(data) {
  const stream = new Blob([data]).stream().pipeThrough(new CompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// DOS time and date of every member written: 1980-01-01 00:00, so that the same contents give
// the same bytes.
const kDosTime = 0;
const kDosDate = (1 << 5) | 1;
const kVersion = 20;
const kMax32 = 0xffffffff;

/// `archive` (from `readZip`) written again with the members of `replaced` (a Map from a member's
/// name to its new bytes) deflated afresh; every other member keeps its compressed bytes, its CRC
/// and its sizes, in the directory's order. Names are written as UTF-8. Rejects with a ZipError
/// for a member `replaced` names that the archive lacks, an encrypted member, and an archive past
/// what a ZIP without ZIP64 records holds (65,535 members, 4 GiB).
export async function rewriteZip(archive, replaced) {
  for (const name of replaced.keys()) {
    if (!archive.find(name)) throw new ZipError(`the archive has no member ${name}`);
  }
  if (archive.entries.length > 0xffff) throw new ZipError("the archive holds too many members to write again");
  const encoder = new TextEncoder();
  const pieces = [];
  const central = [];
  let offset = 0;
  for (const entry of archive.entries) {
    if (entry.flags & kFlagEncrypted) throw new ZipError(`${entry.name} is encrypted`);
    const name = encoder.encode(entry.name);
    let member;
    if (replaced.has(entry.name)) {
      const plain = replaced.get(entry.name);
      member = { method: kMethodDeflate, crc: crc32(plain), size: plain.length, data: await deflate(plain) };
    } else {
      member = { method: entry.method, crc: entry.crc32, size: entry.size, data: archive.stored(entry) };
    }
    if (member.size >= kMax32 || member.data.length >= kMax32 || offset >= kMax32) {
      throw new ZipError("the archive is too large to write again");
    }
    const header = new DataView(new ArrayBuffer(kLocalHeaderSize));
    header.setUint32(0, kLocalHeader, true);
    header.setUint16(4, kVersion, true);
    header.setUint16(6, kFlagUtf8, true);
    header.setUint16(8, member.method, true);
    header.setUint16(10, kDosTime, true);
    header.setUint16(12, kDosDate, true);
    header.setUint32(14, member.crc, true);
    header.setUint32(18, member.data.length, true);
    header.setUint32(22, member.size, true);
    header.setUint16(26, name.length, true);
    header.setUint16(28, 0, true);
    pieces.push(new Uint8Array(header.buffer), name, member.data);
    const record = new DataView(new ArrayBuffer(kCentralEntrySize));
    record.setUint32(0, kCentralEntry, true);
    record.setUint16(4, kVersion, true);
    record.setUint16(6, kVersion, true);
    record.setUint16(8, kFlagUtf8, true);
    record.setUint16(10, member.method, true);
    record.setUint16(12, kDosTime, true);
    record.setUint16(14, kDosDate, true);
    record.setUint32(16, member.crc, true);
    record.setUint32(20, member.data.length, true);
    record.setUint32(24, member.size, true);
    record.setUint16(28, name.length, true);
    record.setUint32(42, offset, true);
    central.push(new Uint8Array(record.buffer), name);
    offset += kLocalHeaderSize + name.length + member.data.length;
  }
  const directorySize = central.reduce((n, piece) => n + piece.length, 0);
  if (offset + directorySize >= kMax32) throw new ZipError("the archive is too large to write again");
  const end = new DataView(new ArrayBuffer(kEndSize));
  end.setUint32(0, kEnd, true);
  end.setUint16(8, archive.entries.length, true);
  end.setUint16(10, archive.entries.length, true);
  end.setUint32(12, directorySize, true);
  end.setUint32(16, offset, true);
  const all = [...pieces, ...central, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((n, piece) => n + piece.length, 0));
  let at = 0;
  for (const piece of all) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}
