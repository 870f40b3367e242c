#pragma once
// The request bodies of a dataset's write-back routes, in the JSON forms of tabrix-core's json
// module. The program only reads them; the writers exist so that tests and tools can make a body
// that reads back as itself. Read them with the request bodies' dialect (`decode_json`).
//
// Common rules as for every body: the object, or the array of the members in declaration order;
// unknown keys skipped, a key twice "duplicate field `k`", a missing required key "missing field
// `k`"; a body that is neither object nor array "invalid type: …, expected struct <Record>". No
// member takes null; lists keep the body's order and repeats; an element is read in either form of
// its own record, its errors located below the list's key and its place (rows[3].kind).
//
// - `WritebackBody` (PUT /datasets/{id}/writeback): the dataset's `core::WritebackSettings` as the
//   body names it: "keyFields" ([]) and "actions" ([], `core::WriteAction`s). {} and [] both read.
// - `ExternalBody` (PUT /datasets/{id}/writeback/external): "action" required, one
//   `core::WriteAction`. "struct ExternalBody with 1 element".
// - `WritebackRunBody` as "struct RunBody" (POST /datasets/{id}/writeback/run): a
//   `core::ChangeSet` as the body names it, "rows" required. "struct RunBody with 1 element". (The
//   POST /query body shares the name.)
// - `AuditBody` (POST /datasets/{id}/writeback/audit): "entries" required, a list of
//   `core::WritebackAuditEntry`. "struct AuditBody with 1 element".
// How many rows or entries one request may carry is the routes' to check, after reading.
//
// Pure and safe to call from any thread.

#include <type_traits>
#include <vector>

#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// The dataset's write actions and key fields to save: the settings themselves, read under the
/// body's own name.
struct WritebackBody : core::WritebackSettings {
  friend bool operator==(const WritebackBody&, const WritebackBody&) = default;
};

/// One write action saved by the write-back service.
struct ExternalBody {
  core::WriteAction action;
  friend bool operator==(const ExternalBody&, const ExternalBody&) = default;
};

/// The rows of one write-back run: a change set, read under the body's own name.
struct WritebackRunBody : core::ChangeSet {
  friend bool operator==(const WritebackRunBody&, const WritebackRunBody&) = default;
};

/// Audit records of write-back runs to add to a dataset's audit, in order.
struct AuditBody {
  std::vector<core::WritebackAuditEntry> entries;
  friend bool operator==(const AuditBody&, const AuditBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<WritebackBody>);
const core::json::RecordForm& json_form(std::type_identity<ExternalBody>);
const core::json::RecordForm& json_form(std::type_identity<WritebackRunBody>);
const core::json::RecordForm& json_form(std::type_identity<AuditBody>);

}  // namespace tabrix::api
