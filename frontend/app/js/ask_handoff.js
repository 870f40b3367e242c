// A question handed from one window to a Workbench window it opens. `window_open_workbench`
// carries only the question's id ("fromAsk", 1 to 32 lowercase hexadecimal characters), so the
// script itself waits in the origin's local storage, which every window of the program shares,
// until the new window takes it; one never taken is dropped after a day.

/// The storage key of question `id`.
const kPrefix = "qvr-ask:";
/// How long a question waits for its window.
const kKeepMs = 24 * 60 * 60 * 1000;

function storageOf(storage) {
  try {
    return storage ?? globalThis.localStorage ?? null;
  } catch {
    // A page whose origin has no storage hands nothing over.
    return null;
  }
}

/// A new question id: 32 lowercase hexadecimal characters from the secure random source.
export function newAskId(random = globalThis.crypto) {
  const bytes = random.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/// Keeps `text` for the window that opens with question `id`; false when it cannot be kept (no
/// storage, or the storage is full), and the window then starts without it.
export function handAsk(id, text, { storage, now = Date.now() } = {}) {
  const store = storageOf(storage);
  if (store === null) return false;
  dropStale(store, now);
  try {
    store.setItem(kPrefix + id, JSON.stringify({ text, at: now }));
    return true;
  } catch {
    return false;
  }
}

/// The text handed for question `id`, taken out of the storage so that it opens once; null when
/// none waits (an unknown id, one already taken, or no storage).
export function takeAsk(id, { storage, now = Date.now() } = {}) {
  const store = storageOf(storage);
  if (store === null || typeof id !== "string" || id === "") return null;
  let kept = null;
  try {
    kept = store.getItem(kPrefix + id);
    store.removeItem(kPrefix + id);
  } catch {
    return null;
  }
  dropStale(store, now);
  if (kept === null) return null;
  try {
    const value = JSON.parse(kept);
    return typeof value?.text === "string" ? value.text : null;
  } catch {
    return null;
  }
}

function dropStale(store, now) {
  try {
    const stale = [];
    for (let i = 0; i < store.length; i += 1) {
      const key = store.key(i);
      if (key === null || !key.startsWith(kPrefix)) continue;
      let at = NaN;
      try {
        at = JSON.parse(store.getItem(key))?.at;
      } catch {
        // unreadable: stale
      }
      if (!(typeof at === "number" && now - at < kKeepMs)) stale.push(key);
    }
    for (const key of stale) store.removeItem(key);
  } catch {
    // a storage that fails to list keeps what it holds
  }
}
