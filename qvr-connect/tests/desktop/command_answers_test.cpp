// The connector's records in the desktop commands' answers as the web view receives them, byte for
// byte: a source object's description and a scanner finding.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::parsed;

// max_length and is_nullable are not set, so the expected text also fixes how their defaults are
// written: null and false.
ColumnDescription id_column() {
  ColumnDescription c;
  c.name = "id";
  c.ordinal = 1;
  c.data_type = "int";
  c.precision = 10;
  c.scale = 0;
  c.kind = ColumnKind::Integer;
  c.tabrix_type = FieldType::Number;
  return c;
}

// An empty parameter list and an absent reason are still written, as [] and null, and the object's
// kind appears under the key type.
TEST(DesktopCommandAnswers, WrittenByteForByte) {
  ObjectDescription view{"dbo.Sales", ObjectKind::View, {id_column()}, {}, std::nullopt};
  EXPECT_EQ(json::write_json_text(view),
            R"({"name":"dbo.Sales","type":"view","columns":[{"name":"id","ordinal":1,"dataType":"int",)"
            R"("maxLength":null,"precision":10,"scale":0,"isNullable":false,"kind":"integer","tabrixType":"number"}],)"
            R"("parameters":[],"notSelectableReason":null})");
}

// A finding can be written straight to text or first to a json::Value. The compacted value must
// give the same bytes, so both ways have to agree on member order, and the value must equal a
// parsed one.
TEST(DesktopCommandRecords, FindingsAsTextAndAsValue) {
  const Finding f{"p1", "high", 3, "drop table"};
  const std::string text = R"({"patternId":"p1","severity":"high","line":3,"excerpt":"drop table"})";
  EXPECT_EQ(json::write_json_text(f), text);
  EXPECT_EQ(json::to_compact(json::write_json_value(f)), text);
  EXPECT_EQ(json::write_json_value(f), parsed(text));
}

}  // namespace
}  // namespace tabrix::core
