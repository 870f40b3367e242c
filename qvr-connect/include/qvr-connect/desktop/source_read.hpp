#pragma once
// The arguments of the desktop's two commands that run against a source database: `query_read`
// reads rows with a query (`QueryRead`), `import_run` imports rows into a dataset (`ImportJob`).
// Both carry the read's row, byte and time `Limits`. They come from the web view as one parsed JSON
// value and are read from it whole before the command runs, so a malformed argument fails the
// command before anything is read from the source or imported.
//
// JSON forms, read from a parsed value (errors carry no position):
// - QueryRead: {"connection":{…},"query":{…},"limits":{…}}; `connection` (the ConnectionSpec keys
//   as one object) and `query` required, reported missing in that order; `limits` none when absent
//   or null. Also the array [connection, query, limits?] ("struct QueryRead with 3 elements").
// - ImportJob: {"connection","tenant","query","target","binding","limits"}; the first four
//   required, in that order; `binding` and `limits` none when absent or null. Also the array of
//   four to six elements ("struct ImportJob with 6 elements").
// - Limits: {"maxRows","maxBytes","timeoutSecs"}, all three required unsigned integers, or the
//   array of exactly three ("struct Limits with 3 elements"). Reading does not judge them: 0 reads.
// Unknown members are skipped; an array longer than the record is refused ("invalid length N,
// expected fewer elements in array"). The nested records read as their own forms say.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>

#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// How far one read may go. What each limit does is the reader's and the connector's concern.
struct Limits {
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t timeout_secs = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

/// The argument of `query_read`: which database, what to read, and how far.
struct QueryRead {
  tabrix::core::ConnectionSpec connection;
  tabrix::core::Query query;
  std::optional<Limits> limits;
  friend bool operator==(const QueryRead&, const QueryRead&) = default;
};

/// The argument of `import_run`: which database, the tenant that receives the rows, what to read,
/// into which dataset, the binding the dataset keeps, and how far.
struct ImportJob {
  tabrix::core::ConnectionSpec connection;
  std::uint64_t tenant = 0;
  tabrix::core::Query query;
  ImportTarget target;
  std::optional<tabrix::core::DatasetBinding> binding;
  std::optional<Limits> limits;
  friend bool operator==(const ImportJob&, const ImportJob&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<Limits>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<QueryRead>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ImportJob>);

/// The argument read from the parsed `value`, or the first reading error (no position).
[[nodiscard]] std::expected<QueryRead, tabrix::core::json::Error> read_query_read(
    const tabrix::core::json::Value& value);
[[nodiscard]] std::expected<ImportJob, tabrix::core::json::Error> read_import_job(
    const tabrix::core::json::Value& value);
/// Limits standing as a member: null gives none.
[[nodiscard]] std::expected<std::optional<Limits>, tabrix::core::json::Error> read_limits(
    const tabrix::core::json::Value& value);

}  // namespace qvr::connect
