// Streams of JSON lines (the local API's NDJSON answers) read as they arrive.

/// The parsed JSON lines of a byte stream (a ReadableStream of Uint8Array); blank lines are
/// passed over, and a last line without its newline counts.
export async function* ndjsonLines(stream) {
  for await (const values of ndjsonBatches(stream)) yield* values;
}

/// The same lines' values as they arrive, one array per chunk of whole lines: one decoder over the
/// whole stream, so a character split across chunks is read whole, and one parse per chunk (a
/// JSON line never holds a raw line feed, so a chunk's lines joined by commas are one array). A
/// line that is no JSON throws, naming it.
export async function* ndjsonBatches(stream) {
  const decoder = new TextDecoder();
  const reader = stream.getReader();
  let pending = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
      const end = done ? pending.length : pending.lastIndexOf("\n");
      if (end >= 0) {
        const values = parseLines(pending.slice(0, end));
        pending = pending.slice(end + 1);
        if (values.length > 0) yield values;
      }
      if (done) break;
    }
  } finally {
    reader.releaseLock();
  }
}

/// The values of `text`'s lines (blank ones passed over).
export function parseLines(text) {
  try {
    return JSON.parse("[" + text.replaceAll("\n", ",") + "]");
  } catch {
    // A blank line or a bad one: line by line, so that a bad one is named.
  }
  const values = [];
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    try {
      values.push(JSON.parse(line));
    } catch (e) {
      throw new Error(`a line of the stream is no JSON (${e.message}): ${line.slice(0, 120)}`);
    }
  }
  return values;
}
