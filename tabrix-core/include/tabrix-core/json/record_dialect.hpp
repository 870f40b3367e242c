#pragma once
// The reading settings of reader families that differ from the stored-document readers' defaults,
// one constant per family, so that every reader of a family reads alike.

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

/// The desktop's and the engine's record operations (reload rules, read values, source reads,
/// bindings): where the stored-document readers name a found null "null", these readers say
/// "unit value".
inline constexpr Dialect kRecordDialect{.found_words = FoundWords::UnitValue};

/// The desktop's reading of a dataset manifest answer: the members that the engine's stored forms
/// require but the desktop takes as their defaults when absent (an editability's `update` and
/// `insert`, read as null; a live result's hashes, read as empty).
inline constexpr Dialect kDesktopManifestDialect{.marked_members_default = true};

/// The catalog and the documents that hang off it as the engine's document loads, the API's routes
/// and the write-back audit read them (the catalog and its summaries, a dataset's pins and
/// manifests, a report's current pointer, manifests and saved versions, summary calculations,
/// favourites, write-back settings and audit lines): a value skipped under an unknown key counts
/// toward the nesting limit like any value read, so a document nests at most 127 levels whatever
/// its keys, where the store's own typed reads pass over unknown values of any depth. These readers
/// know no keep members (a summary's `keep`, `keptBy`, `keptAt`, the catalog's `keepSelection`):
/// such keys are skipped and the array forms hold no element for them.
inline constexpr Dialect kCatalogDocumentDialect{.skipped_values_count_depth = true, .keep_members_unknown = true};

/// The catalog as the API shows it (the dataset list's keep marks, the keep routes' read back):
/// held to the nesting limit as `kCatalogDocumentDialect` holds it, but knowing the keep members,
/// as the stored reader that the catalog's updates read with knows them (their keys are read, and
/// a record's array form holds their elements in declaration order). The engine's own looks keep
/// `kCatalogDocumentDialect`, so what they read of a stored catalog does not change.
inline constexpr Dialect kCatalogShownDialect{.skipped_values_count_depth = true};

}  // namespace tabrix::core::json
