#pragma once
// The body of a dataset's commit request: the edits to apply, in order, either wrapped in an object
// that may also name the write-back run the commit is a step of, or sent as a bare array.
//
// The body is read once into buffered content and each shape is tried on that content in turn
// (the object shape first). A well-formed body that fits neither shape is refused with one
// message, "data did not match any variant of untagged enum CommitBody": the error of a bad
// operation inside is never reported on its own. Text that is not JSON, or that goes on after a
// body that reads, is refused with the JSON reader's own message and position.
//
// Pure; any number of bodies may be read at once on any threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/operation.hpp"

namespace tabrix::api {

/// The object shape of a commit body.
struct CommitOperations {
  std::vector<core::Operation> operations;  ///< required, even when empty
  /// The write-back run this commit is a step of; none when absent or null. A run id of 0 is kept
  /// as read: the route, not the reader, takes it for no run.
  std::optional<std::uint64_t> writeback_run_id;
  friend bool operator==(const CommitOperations&, const CommitOperations&) = default;
};

/// A commit body in either of its shapes: the object, or the bare list of operations.
struct CommitBody : std::variant<CommitOperations, std::vector<core::Operation>> {
  using variant::variant;

  /// The operations of either shape, in the order sent.
  [[nodiscard]] std::span<const core::Operation> operations() const noexcept;
  /// The write-back run of the object shape; none for the bare list.
  [[nodiscard]] std::optional<std::uint64_t> writeback_run_id() const noexcept;
};

const core::json::RecordForm& json_form(std::type_identity<CommitOperations>);
const core::json::UnionForm& json_form(std::type_identity<CommitBody>);

/// The commit request body `text` read whole (the body, then only white space), by the reading
/// settings of request bodies; or the reading error that refuses it.
[[nodiscard]] std::expected<CommitBody, core::json::Error> deserialize_commit_body(std::string_view text);

}  // namespace tabrix::api
