// The preview's answer as the front end reads it: both members always, every column's description
// with what the source left out as null, and each row's members in the order the read made them.

#include <gtest/gtest.h>

#include "qvr-connect/desktop/import_preview.hpp"

namespace qvr::connect {
namespace {

namespace json = tabrix::core::json;

TEST(ImportPreviewForm, WritesColumnsThenRowsInTheirOwnOrder) {
  EXPECT_EQ(write_import_preview(ImportPreview{}), R"({"columns":[],"rows":[]})");

  ImportPreview preview;
  preview.columns.push_back({"zone", 1, "text", -1, std::nullopt, std::nullopt, true, ColumnKind::Text,
                             tabrix::core::FieldType::Text});
  preview.columns.push_back(
      {"blob", 2, "bytea", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Unsupported, std::nullopt});
  preview.rows.push_back(json::Object{{"zone", json::Value("n\"1")}, {"blob", json::Value()}});
  preview.rows.push_back(json::Object{{"zone", json::Value()}, {"blob", json::Value()}});
  EXPECT_EQ(write_import_preview(preview),
            R"({"columns":[{"name":"zone","ordinal":1,"dataType":"text","maxLength":-1,"precision":null,)"
            R"("scale":null,"isNullable":true,"kind":"text","tabrixType":"text"},)"
            R"({"name":"blob","ordinal":2,"dataType":"bytea","maxLength":null,"precision":null,"scale":null,)"
            R"("isNullable":false,"kind":"unsupported","tabrixType":null}],)"
            R"("rows":[{"zone":"n\"1","blob":null},{"zone":null,"blob":null}]})");
}

}  // namespace
}  // namespace qvr::connect
