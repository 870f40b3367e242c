// The connector's desktop records written by each writer and read back by their readers: compact and pretty
// text, the in-memory value, and the members buffered from it.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/desktop/connector_description.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "qvr-connect/desktop/source_read.hpp"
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

std::vector<Row> desktop_rows() {
  ColumnDescription column{"id", 1, "int", 4, 10, 0, true, ColumnKind::Integer, FieldType::Number};
  ParameterDescription parameter{"@from", 1, "date", std::nullopt, std::nullopt, std::nullopt,
                                 true, false, false, ColumnKind::Date};
  return {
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
