// Any request target through the query string readers: form decoding, every route's parameter
// record, and the parameters that carry JSON. Decoding never fails and gives well-formed UTF-8;
// the pairs written back in percent escapes decode to themselves and read as the same record or
// the same rejection; a replay argument object that reads is spelt again and reads back as itself.
// The import route's parameters go on through the append and incremental modes' readers: a refusal
// is 400 "invalid" naming the parameter at fault, and what they accept, written back into a query
// string as a client writes it, reads as the same options and the same plan.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "routes/datasets/append.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "routes/datasets/incremental.hpp"
#include "http/params/json_params.hpp"
#include "http/params/records.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

// Every byte but the unreserved ones in escapes, so nothing is read as "+", "&" or "=".
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

template <class T>
void check_query_record(std::string_view target, std::string_view again) {
  const auto first = api::read_query_params<T>(target);
  const auto second = api::read_query_params<T>(again);
  check(first.has_value() == second.has_value());
  if (first) {
    check(*first == *second);
  } else {
    check(first.error() == second.error());
    check(first.error().body().starts_with("Failed to deserialize query string: "));
  }
}

void check_json_params(const std::vector<api::QueryPair>& pairs) {
  for (const api::QueryPair& pair : pairs) {
    if (pair.name == "filter") {
      (void)api::read_records_filter(pair.value);
    } else if (pair.name == "args") {
      const auto args = api::decode_replay_args(pair.value);
      if (!args) continue;
      const auto spelt = core::encode_base64url(core::json::to_compact(*args));
      const auto back = api::decode_replay_args(spelt);
      check(back.has_value() && *back == *args);
    }
  }
}

bool is_invalid(const api::ApiError& error) { return error.status == 400 && error.code == "invalid"; }

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

/// Adds "&name=value" with the value in escapes, as a client that writes it would.
void append_param(std::string& target, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  target += '&';
  target += name;
  target += '=';
  target += escaped(*value);
}

std::string_view collision_word(core::CollisionMode mode) {
  return mode == core::CollisionMode::Add ? "add" : "overwrite";
}

// The append rule: a refusal names the parameter it comes from; the rule accepted, spelt again as
// parameters, reads as itself.
void check_append_options(const api::ImportQuery& query) {
  const auto options = api::append_options_from_query(query);
  if (!options) {
    check(is_invalid(options.error()));
    check(starts_with_any(options.error().message, {"blanks must be 'discard', not '", "collisions: ",
                                                    "onCollision must be 'add' or 'overwrite', not '"}));
    return;
  }
  check(options->discard_blanks == (query.blanks == "discard"));
  std::string again = "/?owner=1";
  append_param(again, "blanks", options->discard_blanks ? std::optional<std::string>("discard") : std::nullopt);
  append_param(again, "collisions", core::json::write_json_text(options->collisions));
  append_param(again, "fill", options->fill);
  append_param(again, "snapshotField", options->snapshot_field);
  append_param(again, "existingFill", options->existing_fill);
  if (options->on_collision) append_param(again, "onCollision", std::string(collision_word(*options->on_collision)));
  const auto query_again = api::read_query_params<api::ImportQuery>(again);
  check(query_again.has_value());
  const auto options_again = api::append_options_from_query(*query_again);
  check(options_again.has_value() && *options_again == *options);
}

// The incremental plan: a refusal is "invalid"; the plan accepted, with its window in the form the
// connector sends it and its keys, flag and start written back, reads as itself.
void check_incremental_plan(const api::ImportQuery& query) {
  static const core::UtcDateTime now = *core::UtcDateTime::from_unix_seconds(1'714'557'600);
  const auto plan = api::parse_incremental_plan(query, now);
  if (!plan) {
    check(is_invalid(plan.error()) && !plan.error().message.empty());
    return;
  }
  const core::ResolvedIncrementalRule& rule = plan->rule;
  std::string again = "/?mode=incremental";
  if (rule.window) again += "&window=" + core::resolved_window_parameter(*rule.window);
  if (rule.keys) append_param(again, "keys", core::json::write_json_text(*rule.keys));
  if (rule.deleted) append_param(again, "deleted", core::json::write_json_text(*rule.deleted));
  std::string started;
  core::write_rfc3339(started, plan->read_started_at);
  append_param(again, "readStartedAt", started);
  const auto query_again = api::read_query_params<api::ImportQuery>(again);
  check(query_again.has_value());
  const auto plan_again = api::parse_incremental_plan(*query_again, now);
  check(plan_again.has_value() && *plan_again == *plan);
}

void check_import_modes(std::string_view target) {
  const auto query = api::read_query_params<api::ImportQuery>(target);
  if (!query) return;
  check_append_options(*query);
  check_incremental_plan(*query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::as_text(data, size);
  const std::vector<api::QueryPair> pairs = api::decode_query_pairs(api::target_query(target));
  std::string again = "/?";
  for (const api::QueryPair& pair : pairs) {
    check(core::utf8::is_well_formed(pair.name) && core::utf8::is_well_formed(pair.value));
    if (again.size() > 2) again += '&';
    again += escaped(pair.name) + "=" + escaped(pair.value);
  }
  check(api::decode_query_pairs(api::target_query(again)) == pairs);

  check_query_record<api::OwnerQuery>(target, again);
  check_query_record<api::DeliveryFileQuery>(target, again);
  check_query_record<api::PermissionsQuery>(target, again);
  check_query_record<api::SavedVersionsQuery>(target, again);
  check_query_record<api::ReportImportQuery>(target, again);
  check_query_record<api::RunsQuery>(target, again);
  check_query_record<api::PreviewQuery>(target, again);
  check_query_record<api::ProfileQuery>(target, again);
  check_query_record<api::ReportListQuery>(target, again);
  check_query_record<api::LockReleaseQuery>(target, again);
  check_query_record<api::DatasetSaveQuery>(target, again);
  check_query_record<api::ReadTargetQuery>(target, again);
  check_query_record<api::ReplayArgsQuery>(target, again);
  check_query_record<api::RecordsQuery>(target, again);
  check_query_record<api::DistinctQuery>(target, again);
  check_query_record<api::HistoryQuery>(target, again);
  check_query_record<api::ExportQuery>(target, again);
  check_query_record<api::LiveAccessQuery>(target, again);
  check_query_record<api::AuditQuery>(target, again);
  check_query_record<api::ImportQuery>(target, again);
  check_import_modes(target);
  check_json_params(pairs);
  return 0;
}
