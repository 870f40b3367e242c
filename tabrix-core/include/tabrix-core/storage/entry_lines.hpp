#pragma once
// The entry-lines payload of a dataset generation's deltas, history and index-deltas files: each
// entry's compact JSON followed by one line feed, the last entry included; no entries, no bytes.
// The JSON writer escapes line feeds inside texts, so an entry never spans two lines. Each file is
// one frame of its kind: `FrameKind::Delta` (DeltaEntry), `FrameKind::History` (HistoryEntry),
// `FrameKind::IndexDelta` (IndexDeltaEntry, with "filterId" written as null when absent).
//
// To read a deltas, history or index-deltas file: `decode_frame` with its kind and the `checksum` of the
// file's `FileRef` as the expected checksum, then `read_entry_lines` on the payload. Everything here
// is pure and safe to call from any thread.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core {

/// One frame of `kind` holding `entries` as entry lines. Fails only as `encode_frame` fails
/// (`FrameError::Zstd`); the entries' own writers cannot fail. The kind is the caller's: the
/// writers of these files pass the kind of the table above, and readers refuse any other.
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_entries_frame(FrameKind kind,
                                                                           std::span<const DeltaEntry> entries);
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_entries_frame(FrameKind kind,
                                                                           std::span<const HistoryEntry> entries);
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_entries_frame(
    FrameKind kind, std::span<const IndexDeltaEntry> entries);

/// The entries of a decoded entry-lines payload, in line order. The payload is cut at every line
/// feed (the bytes after the last one form a line too); empty lines are skipped; every other line
/// must hold exactly one entry (object or array form) with only white space after it ("trailing
/// characters"), so a line of white space alone fails ("EOF while parsing a value") and a carriage
/// return before the line feed is just white space. The first bad line fails the whole read as
/// `FrameError::Json`, with the line and column counted within that line; no entries are returned.
/// Defined for `DeltaEntry`, `HistoryEntry` and `IndexDeltaEntry`.
template <class Entry>
[[nodiscard]] std::expected<std::vector<Entry>, FrameError> read_entry_lines(std::string_view payload);

extern template std::expected<std::vector<DeltaEntry>, FrameError> read_entry_lines<DeltaEntry>(std::string_view);
extern template std::expected<std::vector<IndexDeltaEntry>, FrameError> read_entry_lines<IndexDeltaEntry>(
    std::string_view);
extern template std::expected<std::vector<HistoryEntry>, FrameError> read_entry_lines<HistoryEntry>(
    std::string_view);

}  // namespace tabrix::core
