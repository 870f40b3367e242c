#pragma once
// The Ask history index: documents that summarize a workspace's question records, one per user
// ("u{tenant}/zororuds/by-user/{user}.json") and one per month of creation in UTC
// ("u{tenant}/zororuds/by-month/{YYYY-MM}.json"), so that questions are listed without opening
// each record.
//
// JSON forms (compact, members in declaration order; each type is also read from an array of its
// members in that order):
//   ZororudIndex  {"entries":[…],"erasures":[…]}: both lists default to empty when absent (null is
//                 refused); `erasures` is left out when empty.
//   IndexEntry    all sixteen members always written, nothing as null; `createdAt` RFC 3339 in UTC.
//   PageTarget    {"reportId":12,"pageName":"…"}; `pageName` defaults to the empty text.
//   SourceRef     {"kind":"dataset","id":4,"name":"…"}; `name` defaults to the empty text.
//   MonthErasure  {"date":"2024-05-31","count":3}; the date must name a real day.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct PageTarget {
  std::uint64_t report_id = 0;
  std::string page_name;
  friend bool operator==(const PageTarget&, const PageTarget&) = default;
};

struct SourceRef {
  std::string kind;
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

/// One question of an index.
struct IndexEntry {
  std::uint64_t zororud_id = 0;
  std::uint64_t user_id = 0;
  UtcDateTime created_at;
  std::string question;
  std::string workflow;
  std::string type;
  std::string outcome;
  std::vector<SourceRef> sources;
  std::vector<std::string> filters;
  std::optional<std::uint64_t> saved_report_id;
  std::optional<std::uint64_t> saved_query_id;
  std::optional<PageTarget> page_target;
  std::optional<std::uint64_t> added_as_page_index;
  std::optional<std::uint64_t> parent_zororud_id;
  std::optional<std::uint64_t> rerun_of;
  bool has_error = false;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

/// A dated erasure note; `date` is "YYYY-MM-DD".
struct MonthErasure {
  std::string date;
  std::uint64_t count = 0;
  friend bool operator==(const MonthErasure&, const MonthErasure&) = default;
};

struct ZororudIndex {
  std::vector<IndexEntry> entries;  ///< newest `createdAt` first, then larger `zororudId` first
  std::vector<MonthErasure> erasures;
  friend bool operator==(const ZororudIndex&, const ZororudIndex&) = default;
};

const json::RecordForm& json_form(std::type_identity<PageTarget>);
const json::RecordForm& json_form(std::type_identity<SourceRef>);
const json::RecordForm& json_form(std::type_identity<IndexEntry>);
const json::RecordForm& json_form(std::type_identity<MonthErasure>);
const json::RecordForm& json_form(std::type_identity<ZororudIndex>);

}  // namespace tabrix::core
