// Any bytes through one typed document parser, picked by the first byte. A refusal must be placed
// in the bytes; an accepted document must come back equal from the text its writer makes of it,
// and that text must be written again unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/import_result.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/trust.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

template <auto Parse>
void check_document(std::string_view bytes) {
  auto read = Parse(bytes);
  if (!read) {
    check(read.error().line >= 1 && !read.error().to_string().empty());
    return;
  }
  const std::string written = core::json::write_json_text(*read);
  auto again = Parse(written);
  check(again.has_value() && *again == *read);
  check(core::json::write_json_text(*again) == written);
}

using Check = void (*)(std::string_view);
constexpr Check kDocuments[] = {
    check_document<core::parse_job_entries>,
    check_document<core::parse_lease_doc>,
    check_document<core::parse_trust_blob>,
    check_document<core::parse_connector_revocation_file>,
    check_document<core::parse_approvals_doc>,
    check_document<core::parse_lock_blob>,
    check_document<core::parse_delta_entry>,
    check_document<core::parse_import_result>,
    check_document<core::parse_connection_spec>,
    check_document<core::parse_row_access_doc>,
    check_document<core::parse_run_log>,
    check_document<core::parse_index_delta_entry>,
    check_document<core::parse_dataset_schema>,
    check_document<core::parse_refresh_state>,
    check_document<core::parse_report_manifest>,
    check_document<core::parse_dataset_manifest>,
    check_document<core::parse_summary_calc>,
    check_document<core::parse_pins>,
    check_document<core::parse_catalog>,
    check_document<core::parse_pointer>,
    check_document<core::parse_saved_version>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kDocuments[data[0] % std::size(kDocuments)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
