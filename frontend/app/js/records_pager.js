// A dataset's records one page at a time, as the records route hands them out: each NDJSON page
// ends with {"__next":{"cursor","manifestVersion","generation"}}, and the later pages are asked at
// that cursor and that manifest version, so that paging reads the version the first page read
// even while the dataset changes. Going back asks again at the cursor a page began at.

/// The rows of one records page and its trailer's "__next", from its parsed lines in batches (any
/// iterable or async iterable of arrays of lines, such as the API's `ndjsonBatches`). A page whose
/// trailer is missing was cut short and is refused, as is one with anything after its trailer:
/// taking either for a whole page would show rows that are not there as the end of the data.
export async function readRecordsPage(batches) {
  const rows = [];
  let next = null;
  for await (const lines of batches) {
    for (const line of lines) {
      if (next !== null) throw new Error("the records page goes on after its cursor line");
      if (line !== null && typeof line === "object" && !Array.isArray(line) && "__next" in line) {
        next = line.__next;
        if (next === null || typeof next !== "object") throw new Error("the records page's cursor line is malformed");
        continue;
      }
      rows.push(line);
    }
  }
  if (next === null) throw new Error("the records page ended before its cursor line");
  return { rows, next };
}

/// Pages through one dataset's records. `readPage({cursor, manifestVersion, limit})` gives the
/// page's parsed lines in batches, as `readRecordsPage` takes them (manifestVersion null for the
/// first read); `limit` is the page size asked.
/// One read at a time: a call while a read is under way gets that read's promise. A failed read
/// leaves the pager on the page it showed.
export class RecordsPager {
  constructor(readPage, limit) {
    this.readPage = readPage;
    this.limit = limit;
    this.starts = [];      // the cursor each page seen so far began at, page 1 first
    this.index = -1;       // which of them is shown
    this.rows = [];
    this.manifestVersion = null;
    this.nextCursor = null;
    this.loading = null;
  }

  /// The shown page's number, from 1 (0 before the first read).
  get pageNumber() { return this.index + 1; }
  get hasNext() { return this.index >= 0 && this.nextCursor !== null; }
  get hasPrevious() { return this.index > 0; }

  /// Reads page 1 anew, at the dataset's current version.
  first() {
    return this.read(0, null, () => { this.starts = [0]; this.index = 0; });
  }

  next() {
    if (this.loading) return this.loading;
    if (!this.hasNext) return Promise.resolve(this);
    const cursor = this.nextCursor;
    const at = this.index + 1;
    return this.read(cursor, this.manifestVersion, () => {
      this.starts.length = at;
      this.starts.push(cursor);
      this.index = at;
    });
  }

  previous() {
    if (this.loading) return this.loading;
    if (!this.hasPrevious) return Promise.resolve(this);
    const at = this.index - 1;
    return this.read(this.starts[at], this.manifestVersion, () => { this.index = at; });
  }

  read(cursor, manifestVersion, settle) {
    if (this.loading) return this.loading;
    this.loading = (async () => {
      try {
        const page = await readRecordsPage(await this.readPage({ cursor, manifestVersion, limit: this.limit }));
        settle();
        this.rows = page.rows;
        this.nextCursor = page.next.cursor ?? null;
        if (manifestVersion === null) this.manifestVersion = page.next.manifestVersion ?? null;
        return this;
      } finally {
        this.loading = null;
      }
    })();
    return this.loading;
  }
}
