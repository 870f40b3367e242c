// The desktop's records written by each writer and read back by their readers: compact and pretty
// text, the in-memory value, and the members buffered from it.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/desktop/command_records.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value_source.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::utc;

using Row = test::RoundTripRow;
using test::row;

DatasetRefreshStatus full_refresh_status() {
  DatasetRefreshStatus s;
  s.last_run_at = utc(2024, 5, 1, 9, 30, 0, 250'000'000);
  s.last_status = RefreshStatus::Paused;
  s.last_message = "paused by ann";
  s.last_rows = 12;
  s.next_due_at = utc(2024, 5, 2);
  s.reload_since_at = parse_rfc3339("2024-04-30T00:00:00-05:30").value();
  s.claim = RefreshClaim{"pc/0123456789ab", utc(2024, 5, 1, 11)};
  return s;
}

std::string write_location(const LibraryLocation& in) { return write_library_location(in).value(); }

std::vector<Row> desktop_rows() {
  ColumnDescription column{"id", 1, "int", 4, 10, 0, true, ColumnKind::Integer, FieldType::Number};
  ParameterDescription parameter{"@from", 1, "date", std::nullopt, std::nullopt, std::nullopt,
                                 true, false, false, ColumnKind::Date};
  return {
      row("HostInfo", HostInfo{"http://127.0.0.1:1/v1/", "ws://127.0.0.1:1/v1/ws", "key", "http://127.0.0.1:2",
                               CloudBases{"a", "r", "w", "s"}, "0.1.0", "dev", "windows", "C:\\Data", true, true}),
      row("RecentFile", RecentFile{"D:\\Reports\\ä.tbx", "ä", utc(2024, 5, 1, 9, 30, 0, 250'000'000)}),
      row("Recovery", Recovery{"r1", "D:\\a.tbx", utc(2024, 5, 1, 9, 30)}),
      row("BackgroundSettings", BackgroundSettings{true, true, true, 4, true}),
      row("BackgroundSettingsChange", BackgroundSettingsChange{false, std::nullopt, true}),
      row("LibraryLocation", LibraryLocation{3, "D:\\Lib", LibraryMarker{1, 3, "Sales", utc(2024, 3, 5)}, true},
          json::document_dialect<LibraryLocation>(), {}, &write_location),
      row("UpdateOffer", UpdateOffer{"0.2.0", "fixes"}),
      row("DocumentAddResult", DocumentAddResult{12, {{"Sales", 7}}, {"n"}}),
      row("DatasetRefreshStatus", full_refresh_status()),
      row("ObjectDescription", ObjectDescription{"dbo.p", ObjectKind::Procedure, {column}, {parameter}, "a procedure"}),
      row("Finding", Finding{"p1", "high", 3, "drop"}),
      row("Limits", Limits{1, 2, 3}),
  };
}

TEST(DesktopJsonRoundTrip, EveryFormReadsBackWhatItsWritersWrite) {
  for (const Row& r : desktop_rows()) EXPECT_TRUE(r.round_trips()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
