// What a writer writes, the matching reader reads back equal: one row per type, each with a sample
// that sets every member the form writes, its writer and its reader (as the type's documents are
// read: with the type's own reading settings). Every row is also made into a JSON value and read
// back from it.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/desktop/command_records.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/connection_writeback.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

struct Row {
  const char* type;
  std::function<testing::AssertionResult()> round_trip;
};

template <class T>
std::string write_text(const T& in) {
  return json::write_json_text(in);
}

template <class T>
std::expected<T, json::Error> read_text(std::string_view text) {
  return json::read_json_text<T>(text, json::document_dialect<T>());
}

/// A row for `sample` written by `write` and read back by `read`.
template <class T>
Row row(const char* type, T sample, std::string (*write)(const T&) = &write_text<T>,
        std::expected<T, json::Error> (*read)(std::string_view) = &read_text<T>) {
  return Row{type, [=]() -> testing::AssertionResult {
               const std::string text = write(sample);
               auto back = read(text);
               if (!back) return testing::AssertionFailure() << text << ": " << back.error().to_string();
               if (!(*back == sample)) return testing::AssertionFailure() << "read back differs: " << text;
               auto from_value = json::read_json_value<T>(json::write_json_value(sample), json::document_dialect<T>());
               if (!from_value) return testing::AssertionFailure() << "value: " << from_value.error().to_string();
               if (!(*from_value == sample)) return testing::AssertionFailure() << "value read back differs: " << text;
               return testing::AssertionSuccess();
             }};
}

Connection full_connection() {
  Connection c;
  c.connection_id = "c1";
  c.name = "Sales \"EU\"";
  c.owner = LibraryOwner{7};
  c.settings.source_type = SourceType::Odbc;
  c.settings.host = "db";
  c.settings.port = 1433;
  c.settings.database = "sales";
  c.settings.instance = "SQLEXPRESS";
  c.settings.tls = TlsSettings{"verify", "ca", "thumb", "pem", true};
  c.settings.odbc = OdbcSettings{"dsn", "Driver={x};Server=s;"};
  c.settings.time_zone = "Europe/Berlin";
  c.credential = PasswordCredential{"ann"};
  return c;
}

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

std::vector<Row> rows() {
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
          &write_location),
      row("UpdateOffer", UpdateOffer{"0.2.0", "fixes"}),
      row("DocumentAddResult", DocumentAddResult{12, {{"Sales", 7}}, {"n"}}),
      row("DatasetRefreshStatus", full_refresh_status()),
      row("ObjectDescription", ObjectDescription{"dbo.p", ObjectKind::Procedure, {column}, {parameter}, "a procedure"}),
      row("Identity", Identity{7, "Ann", {WorkspaceAccess{3, "Sales", AccountRole::Owner, 40, true}}}),
      row("Finding", Finding{"p1", "high", 3, "drop"}),
      row("Connection", full_connection()),
      row("PortableConnection", portable_connection(full_connection())),
      row("ConnectionOwner", ConnectionOwner{DocumentOwner{}}),
      row("Credential", Credential{NoCredential{}}),
      row("ApprovalsDoc", approvals_doc("c1", test::parsed(R"({"texts":[1],"approvedTexts":[]})")).value()),
  };
}

TEST(JsonRoundTrip, EveryTypeReadsBackWhatItsWriterWrote) {
  for (const Row& r : rows()) EXPECT_TRUE(r.round_trip()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
