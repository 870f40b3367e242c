// Any request target through the query string readers: form decoding, every route's parameter
// record, and the parameters that carry JSON. Decoding never fails and gives well-formed UTF-8;
// the pairs written back in percent escapes decode to themselves and read as the same record or
// the same rejection; a replay argument object that reads is spelt again and reads back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-api/query_json.hpp"
#include "tabrix-api/query_records.hpp"
#include "tabrix-core/json/write.hpp"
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
void check_record(std::string_view target, std::string_view again) {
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

  check_record<api::OwnerQuery>(target, again);
  check_record<api::DeliveryFileQuery>(target, again);
  check_record<api::PermissionsQuery>(target, again);
  check_record<api::SavedVersionsQuery>(target, again);
  check_record<api::ReportImportQuery>(target, again);
  check_record<api::RunsQuery>(target, again);
  check_record<api::PreviewQuery>(target, again);
  check_record<api::ProfileQuery>(target, again);
  check_record<api::ReportListQuery>(target, again);
  check_record<api::LockReleaseQuery>(target, again);
  check_record<api::DatasetSaveQuery>(target, again);
  check_record<api::ReadTargetQuery>(target, again);
  check_record<api::ReplayArgsQuery>(target, again);
  check_record<api::RecordsQuery>(target, again);
  check_record<api::DistinctQuery>(target, again);
  check_record<api::HistoryQuery>(target, again);
  check_record<api::ExportQuery>(target, again);
  check_record<api::LiveAccessQuery>(target, again);
  check_record<api::AuditQuery>(target, again);
  check_json_params(pairs);
  return 0;
}
