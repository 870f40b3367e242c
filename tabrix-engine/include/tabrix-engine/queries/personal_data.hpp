#pragma once
// Which fields of a dataset hold personal data, so that the query catalog can mark them and Ask
// can be kept away from them.
//
// Detection looks at the text fields only: a field whose name says it is personal
// (`core::looks_like_personal_field`) is so without a look at its values; for every other text
// field the first page of the dataset's live rows (at most 1000, lowest record ids first) is
// sampled, and the field is personal when strictly more than half of its non-blank texts look like
// an e-mail address or a telephone number. Number and date fields are never detected.
//
// The sample is the costly part, so what detection found is kept in the engine's
// `personal_data_cache` under (tenant, dataset) with the manifest version it sampled, and reused
// while the dataset's current version is that one exactly; a commit is seen at the next request,
// which samples again. The dataset's Ask field policy is not part of what is cached: it is applied
// on every request, so a changed policy shows at once.
//
// Nothing here writes to the store. Safe to call from any number of tasks at once: two requests
// that miss together both sample, and the cache keeps the result of the newer version.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

class Engine;

/// Field names as the schema spells them, ordered by their bytes.
using PersonalFieldNames = std::set<std::string>;

/// The personal-data fields of (tenant, dataset): what `detect_personal_fields` found, every name
/// in Unicode lower case, then changed by the schema's Ask field policy (`core::personal_data_matches`:
/// "exclude" adds the lower-cased name, "allow" removes it, whatever type or existence the name
/// has). Errors of the schema read and of detection are returned unchanged.
///
/// `scope` is the reader's context, handed to the sample read (see `scan_personal_fields`).
/// `engine` and `scope` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<PersonalFieldNames, EngineError>> personal_data_fields(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset);

/// The detected fields of (tenant, dataset) at its current manifest version (`load_current_manifest`,
/// whose errors are returned unchanged): the cached set when the cache holds one of exactly that
/// version (the same shared set, no row read), else `scan_personal_fields` at that version.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const PersonalFieldNames>, EngineError>>
detect_personal_fields(std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant,
                       std::uint64_t dataset);

/// Detection itself, sampling the rows of manifest `version`: the text fields named like personal
/// data, and the other text fields whose sampled cells pass the test in the header comment. Only
/// text cells count; a cell that is blank after trimming White_Space counts for nothing, nor do
/// missing cells, nulls and cells of other kinds. When every text field is decided by its name no
/// row is read. The rows come from `query_dataset` with `scope` at `version`, after cursor 0, 1000
/// at most, every row visible; its errors are returned unchanged (a version no longer available is
/// Gone), and nothing is cached then.
///
/// The result is stored in `personal_data_cache` under (tenant, dataset) with `version`, unless
/// the entry there already holds a greater version, which stays; the set is returned either way.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const PersonalFieldNames>, EngineError>>
scan_personal_fields(std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant,
                     std::uint64_t dataset, std::uint64_t version);

}  // namespace tabrix::engine
