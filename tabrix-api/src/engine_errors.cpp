/*
 * Maps each kind of engine error to an HTTP status, a code string and, for some kinds, details
 * taken from the error's data. The data is a variant whose content is looked up by type, with a
 * fallback where the expected type is not there, so an answer is produced either way. Kinds that
 * the client can act on return from inside the switch, while internal failures break out of it to
 * be logged and answered as 500. The builders below the switch serve both this mapping and direct
 * callers.
 */
#include "engine_errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

#include "tabrix-api/log_events.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::Array;
using core::json::Value;
using engine::EngineError;
using Kind = EngineError::Kind;

// Gives null when the variant holds another type, so callers test the pointer before using it. The
// pointer reaches into the error and is valid only while that error lives.
template <typename T>
const T* data_as(const EngineError& error) {
  return std::get_if<T>(&error.data);
}

ApiError plain(std::uint16_t status, std::string_view code, const EngineError& error) {
  return {status, code, error.to_string(), {}};
}

}  // namespace

ApiError api_error_from_engine(EngineError error) {
  // There is no default case: a kind without a case of its own would fall to the 500 tail below.
  switch (error.kind) {
    case Kind::NotFound: return plain(404, "notFound", error);
    case Kind::Gone: return plain(410, "unavailable", error);
    // Several kinds share status 409, so the code string is what lets a client tell a version
    // conflict from a lock or a concurrent update.
    case Kind::VersionConflict: return plain(409, "version", error);
    case Kind::Lock: return plain(409, "lock", error);
    case Kind::Invalid: return plain(400, "invalid", error);
    // A refusal of who may act is the caller's to fix, never an internal failure.
    case Kind::Forbidden: return plain(403, "forbidden", error);
    case Kind::Busy: return plain(503, "busy", error);
    case Kind::ConcurrentUpdate: return plain(409, "concurrent", error);
    case Kind::SnapshotBlank: {
      ApiError out = plain(400, "snapshotBlank", error);
      const auto* counts = data_as<EngineError::SnapshotBlankCounts>(error);
      // Without counts in the error both details are still sent, as 0, so the answer keeps its
      // shape.
      out.with_detail("blankRows", counts ? counts->uploaded : 0);
      out.with_detail("existingRows", counts ? counts->stored : 0);
      return out;
    }
    case Kind::SnapshotExists: {
      ApiError out = plain(409, "snapshotExists", error);
      // The collisions come in one of two forms: records with counts, written as objects, or plain
      // date strings. If the error holds neither, the detail is an empty array.
      if (const auto* found = data_as<std::vector<EngineError::SnapshotCollision>>(error)) {
        out.with_detail("collisions", core::json::write_json_value(*found));
        return out;
      }
      Array collisions;
      if (const auto* dates = data_as<std::vector<std::string>>(error))
        for (const std::string& date : *dates) collisions.push_back(date);
      out.with_detail("collisions", std::move(collisions));
      return out;
    }
    case Kind::SnapshotJoin: return plain(400, "snapshotJoin", error);
    case Kind::TooLarge: return plain(413, "tooLarge", error);
    case Kind::TargetInUse: return plain(409, "targetInUse", error);
    case Kind::PublicNotAllowed: {
      const auto* ids = data_as<std::vector<std::uint64_t>>(error);
      // The span borrows the ids from the error, which outlives the call; the builder copies them
      // into the answer.
      return public_not_allowed_error(ids ? std::span<const std::uint64_t>(*ids) : std::span<const std::uint64_t>());
    }
    case Kind::BindingProblem: {
      ApiError out = plain(409, "bindingProblem", error);
      // The detail carries the bare text for programs to match, while the message is the full
      // display with its prefix.
      out.with_detail("code", error.text);
      return out;
    }
    case Kind::ReloadRow: {
      const auto* problem = data_as<EngineError::ReloadRowProblem>(error);
      // Only row kind 1 counts as blank. An error without row data is answered as "outsideWindow"
      // with row 0 and an empty field.
      const bool blank = problem && problem->row_kind == 1;
      ApiError out = plain(400, blank ? "reloadBlank" : "outsideWindow", error);
      out.with_detail("row", problem ? problem->row : 0);
      out.with_detail("field", problem ? problem->field : std::string());
      return out;
    }
    case Kind::LiveResultExpired: return plain(410, "liveResultExpired", error);
    case Kind::ResendWait: {
      ApiError out = plain(429, "resendWait", error);
      const auto* seconds = data_as<std::int64_t>(error);
      out.with_detail("seconds", seconds ? *seconds : 0);
      return out;
    }
    case Kind::StorageLimit: {
      // With usage numbers the answer is the same one the routes build themselves; without them it
      // keeps the status and code but has no details, since zeros would read as real usage.
      const auto* use = data_as<EngineError::StorageUse>(error);
      if (use) return storage_limit_error(use->would_exceed, use->used, use->allowance);
      return {403, "storage", error.to_string(), {}};
    }
    case Kind::Corrupt:
    case Kind::Store: break;
  }
  // Rendered once, so that the log record and the client's message hold the same words; it is
  // moved into the answer only after logging.
  std::string text = error.to_string();
  log_events::engine_failure(text);
  return {500, "internal", std::move(text), {}};
}

ApiError live_dataset_error(std::uint64_t dataset) {
  return {409, "liveDataset",
          fmt::format("dataset {} is live: its rows are read from the data source when a report is used, never stored",
                      dataset),
          {}};
}

ApiError linked_dataset_error(std::uint64_t dataset) {
  return {409, "linkedDataset",
          fmt::format("dataset {} is filled from a data source; refresh it from the data source, or detach it first",
                      dataset),
          {}};
}

ApiError public_not_allowed_error(std::span<const std::uint64_t> datasets) {
  // The ids appear twice, in the sentence for people and as an array for programs. An empty span
  // gives "datasets []" and an empty array.
  ApiError out{409, "publicNotAllowed",
               fmt::format("this report reads datasets [{}] from a data source that does not allow public reports",
                           fmt::join(datasets, ", ")),
               {}};
  Array ids;
  ids.reserve(datasets.size());
  for (std::uint64_t id : datasets) ids.push_back(id);
  out.with_detail("datasets", std::move(ids));
  return out;
}

ApiError storage_limit_error(bool would_exceed, std::uint64_t used_bytes, std::uint64_t limit_bytes) {
  // The message function takes the flag last, whereas this function takes it first; the two byte
  // counts have the same type, so the compiler would not notice them swapped.
  ApiError out{403, "storage", engine::storage_limit_message(used_bytes, limit_bytes, would_exceed), {}};
  out.with_detail("usedBytes", used_bytes);
  out.with_detail("limitBytes", limit_bytes);
  out.with_detail("state", would_exceed ? "wouldExceed" : "over");
  return out;
}

}  // namespace tabrix::api
