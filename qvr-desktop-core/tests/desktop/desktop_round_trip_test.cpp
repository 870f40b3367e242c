// The desktop core's command records written by each writer and read back by their readers:
// compact and pretty text, the in-memory value, and the members buffered from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvr-desktop-core/desktop/background_settings.hpp"
#include "qvr-desktop-core/desktop/library_location.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "qvr-desktop-core/documents/document_add.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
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

using namespace qvr::desktop;
using qvr::connect::LibraryMarker;

using test::utc;

using Row = test::RoundTripRow;
using test::row;

// Sets every optional member, so that a writer or reader that drops one shows up as a difference
// after the round trip. A default status would hide that, since a lost member and an unset one
// look the same.
DatasetRefreshStatus full_refresh_status() {
  DatasetRefreshStatus s;
  s.last_run_at = utc(2024, 5, 1, 9, 30, 0, 250'000'000);
  s.last_status = RefreshStatus::Paused;
  s.last_message = "paused by ann";
  s.last_rows = 12;
  s.next_due_at = utc(2024, 5, 2);
  // An offset with half an hour, to show that the minutes and the minus sign of an offset survive,
  // not just the instant.
  s.reload_since_at = parse_rfc3339("2024-04-30T00:00:00-05:30").value();
  s.claim = RefreshClaim{"pc/0123456789ab", utc(2024, 5, 1, 11)};
  return s;
}


// Gives the row a writer that returns a plain string. The call to value() throws when the folder
// is not valid UTF-8, so rows using it need a folder that can be written.
std::string write_location(const LibraryLocation& in) { return write_library_location(in).value(); }

// One filled record per type. The values are picked to strain the text: a non-ASCII name,
// backslashes, a fraction of a second, and a change whose middle member is left unset and must
// come back unset. LibraryLocation passes its own dialect and writer because its writing can fail.
std::vector<Row> desktop_rows() {
  return {
      row("RecentFile", RecentFile{"D:\\Reports\\ä.tbx", "ä", utc(2024, 5, 1, 9, 30, 0, 250'000'000)}),
      row("Recovery", Recovery{"r1", "D:\\a.tbx", utc(2024, 5, 1, 9, 30)}),
      row("BackgroundSettings", BackgroundSettings{true, true, true, 4, true}),
      row("BackgroundSettingsChange", BackgroundSettingsChange{false, std::nullopt, true}),
      row("LibraryLocation", LibraryLocation{3, "D:\\Lib", LibraryMarker{1, 3, "Sales", utc(2024, 3, 5)}, true},
          json::document_dialect<LibraryLocation>(), {}, &write_location),
      row("DocumentAddResult", DocumentAddResult{12, {{"Sales", 7}}, {"n"}}),
      row("DatasetRefreshStatus", full_refresh_status()),
  };
}

// A failing row is named by its type and does not stop the rows after it.
TEST(DesktopJsonRoundTrip, EveryFormReadsBackWhatItsWritersWrite) {
  for (const Row& r : desktop_rows()) EXPECT_TRUE(r.round_trips()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
