// Any bytes through one typed document parser, picked by the first byte. A refusal must be placed
// in the bytes; an accepted document must come back equal from the text its writer makes of it,
// and that text must be written again unchanged. Two files are read by readers of their own: a
// library's marker, and a write-back audit month file, whose damaged lines are passed over.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "report/link_token_index.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/favorites.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

// Read with T's own settings, or with those `*Read` names where another family reads T too.
template <class T, const core::json::Dialect* Read = nullptr>
void check_document(std::string_view bytes) {
  const core::json::Dialect dialect = Read != nullptr ? *Read : core::json::document_dialect<T>();
  auto read = core::parse_document<T>(bytes, dialect);
  if (!read) {
    check(read.error().line >= 1 && !read.error().to_string().empty());
    return;
  }
  const std::string written = core::json::write_json_text(*read);
  auto again = core::parse_document<T>(written, dialect);
  check(again.has_value() && *again == *read);
  check(core::json::write_json_text(*again) == written);
}

// An append request's collisions parameter: answers, or a sentence naming the parameter.
void check_collisions(std::string_view bytes) {
  auto answers = core::read_collision_answers(bytes);
  check(answers.has_value() || answers.error().starts_with("collisions: "));
}

// A library folder's marker: a refusal names the marker file and keeps the placed reading error;
// an accepted marker comes back equal from the text a new library is written with.
void check_library_marker(std::string_view bytes) {
  const std::filesystem::path folder = "/libraries/Sales";
  auto marker = qvr::connect::decode_library_marker(folder, bytes);
  if (!marker) {
    check(marker.error().context == (folder / qvr::connect::kLibraryMarkerFile).string() + " is damaged");
    const auto* cause = std::get_if<core::json::Error>(&marker.error().cause);
    check(cause != nullptr);
    fuzz::check_placed(bytes, *cause);
    return;
  }
  const std::string written = qvr::connect::encode_library_marker(*marker);
  auto again = qvr::connect::decode_library_marker(folder, written);
  check(again.has_value() && *again == *marker);
  check(qvr::connect::encode_library_marker(*again) == written);
}

// A write-back audit month file, one entry a line: the entries are those of the lines that read as
// a whole document, newest first, the same from their parsed values; written back one a line,
// oldest first, they read back equal, and a line torn after them hides none of them.
void check_audit_month(std::string_view bytes) {
  const std::vector<core::WritebackAuditEntry> entries = core::read_writeback_audit(bytes);

  // A member the entry passes over is only scanned, so a line may read that holds no JSON value
  // (a number out of range there): such a file has no parsed values to compare with.
  std::vector<core::json::Value> values;
  bool every_line_parsed = true;
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    if (core::parse_document<core::WritebackAuditEntry>(line)) {
      auto value = core::json::parse_value(line);
      if (value)
        values.push_back(std::move(*value));
      else
        every_line_parsed = false;
    }
    start = end + 1;
  }
  if (every_line_parsed) {
    std::ranges::reverse(values);
    auto from_values = core::read_writeback_audit_entries(values);
    check(from_values.has_value() && *from_values == entries);
  }

  std::string written;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    written += core::json::write_json_text(*it);
    written += '\n';
  }
  check(core::read_writeback_audit(written) == entries);
  written += R"({"runId":1,"at":"2024-03-05T14:)";
  check(core::read_writeback_audit(written) == entries);
}

using Check = void (*)(std::string_view);
constexpr Check kDocuments[] = {
    check_document<std::map<std::string, core::JobEntry>>,
    check_document<core::LeaseDoc>,
    check_document<core::TrustBlob>,
    check_document<core::ConnectorRevocationFile>,
    check_document<core::ApprovalsDoc>,
    check_document<core::LockBlob>,
    check_document<core::DeltaEntry>,
    check_document<core::ImportResult>,
    check_document<core::Connection>,
    check_document<core::RowAccessDoc>,
    check_document<core::RunLog>,
    check_document<core::IndexDeltaEntry>,
    check_document<core::DatasetSchema>,
    check_document<core::RefreshState>,
    check_document<core::ReportManifest>,
    check_document<core::DatasetManifest>,
    check_document<core::SummaryCalcSummary>,
    check_document<core::Pins>,
    check_document<core::Catalog>,
    check_document<core::Pointer>,
    check_document<core::SavedVersionDoc>,
    check_document<core::Receipt>,
    check_document<core::AppendScratch>,
    check_document<core::FavoritesDoc>,
    check_document<core::LinkTokenIndex>,
    check_document<core::DownloadIndex, &core::json::kCatalogDocumentDialect>,
    check_document<core::Catalog, &core::json::kCatalogDocumentDialect>,
    check_document<core::ZororudIndex>,
    check_document<core::Activity>,
    check_document<core::SavedQueryDoc>,
    check_document<core::ReplayQueryDoc>,
    check_collisions,
    check_library_marker,
    check_audit_month,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kDocuments[data[0] % std::size(kDocuments)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
