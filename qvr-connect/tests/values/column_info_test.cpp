/*
 * Checks how a driver's column data becomes a described column, by comparing its complete JSON,
 * and which dataset field type each column kind fills. A separate test covers require_password,
 * which turns stored secret bytes into text or into an error that asks for the password.
 */
#include "values/column_info.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace column_info_test {

namespace core = tabrix::core;
using K = connect::ColumnKind;

TEST(ColumnInfo, DescriptionsInTheirJsonForm) {
  // The data type is lower-cased but not trimmed: " Interval " keeps its spaces and is still
  // recognised as a time. Absent sizes become null, while -1 is passed through as a number.
  // Oracle's NUMBER with precision 19 and scale 0 counts as a decimal, and an unsupported kind has
  // a null tabrixType.
  const struct {
    connect::ColumnDescription column;
    std::string_view json;
  } rows[] = {
      {column_info(core::SourceType::PostgreSql, "At", 3, "TIMESTAMPTZ", std::nullopt, std::nullopt,
                   std::nullopt, true),
       R"({"name":"At","ordinal":3,"dataType":"timestamptz","maxLength":null,"precision":null,)"
       R"("scale":null,"isNullable":true,"kind":"dateTimeOffset","tabrixType":"date"})"},
      {column_info(core::SourceType::SqlServer, "Done", 1, "bit", 1, 1, 0, false),
       R"({"name":"Done","ordinal":1,"dataType":"bit","maxLength":1,"precision":1,"scale":0,)"
       R"("isNullable":false,"kind":"boolean","tabrixType":"text"})"},
      {column_info(core::SourceType::Oracle, "Amount", 2, "NUMBER", 22, 19, 0, true),
       R"({"name":"Amount","ordinal":2,"dataType":"number","maxLength":22,"precision":19,)"
       R"("scale":0,"isNullable":true,"kind":"decimal","tabrixType":"number"})"},
      {column_info(core::SourceType::MySql, "Blob", -1, "LONGBLOB", -1, std::nullopt,
                   std::nullopt, true),
       R"({"name":"Blob","ordinal":-1,"dataType":"longblob","maxLength":-1,"precision":null,)"
       R"("scale":null,"isNullable":true,"kind":"unsupported","tabrixType":null})"},
      {column_info(core::SourceType::PostgreSql, "Span", 4, " Interval ", std::nullopt,
                   std::nullopt, std::nullopt, true),
       R"({"name":"Span","ordinal":4,"dataType":" interval ","maxLength":null,"precision":null,)"
       R"("scale":null,"isNullable":true,"kind":"time","tabrixType":"text"})"},
      {column_info(core::SourceType::SqlServer, "Straße", 5, "NVARCHAR", 40, std::nullopt,
                   std::nullopt, false),
       R"({"name":"Straße","ordinal":5,"dataType":"nvarchar","maxLength":40,"precision":null,)"
       R"("scale":null,"isNullable":false,"kind":"text","tabrixType":"text"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(core::json::write_json_text(row.column), row.json);
  }
}

TEST(ColumnInfo, EachKindFillsOneDatasetType) {
  using F = core::FieldType;
  // The position is the numeric value of the column kind, so reordering that enum means reordering
  // this list. The last entry has no dataset type. A kind added after these eleven is not checked
  // until the array grows.
  const std::array<std::optional<F>, 11> expected{
      F::Text, F::Number, F::Number, F::Number, F::Text, F::Date,
      F::Date, F::Date,   F::Text,   F::Text,   std::nullopt};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(dataset_field_type(static_cast<K>(k)), expected[k]) << k;
  }
}

TEST(ColumnInfo, PasswordIsTheStoredSecretOrAskedFor) {
  const core::Credential sa = core::PasswordCredential{"sa"};
  // Valid UTF-8 with a two-byte letter, followed by characters that connection strings often treat
  // specially; they must come back unescaped.
  const std::array<std::uint8_t, 5> secret{'p', 0xC3, 0xA4, ';', '}'};
  EXPECT_EQ(require_password(sa, secret), std::string("p\xC3\xA4;}"));
  // 0xC3 announces a two-byte character, but 'b' cannot be its second byte.
  const std::array<std::uint8_t, 3> broken{'a', 0xC3, 'b'};
  // Sent leniently it would be some other password; refused, it is entered again.
  EXPECT_EQ(require_password(sa, broken),
            std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                          "The stored password is not valid UTF-8 text; enter the password "
                                          "again in the sign-in step.")));
  // An empty secret is a stored password of length zero and is accepted. It differs from nullopt
  // below, which means that nothing is stored and leads to the request to enter one.
  EXPECT_EQ(require_password(sa, std::span<const std::uint8_t>()), std::string());

  const auto missing = require_password(sa, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), connect_error(ConnectorErrorKind::authFailed,
                                           "Enter the password for sa."));
  // Neither of these credentials has a user name, so the message ends with nothing between "for"
  // and the full stop.
  for (const core::Credential& other : {core::Credential{core::IntegratedCredential{}},
                                         core::Credential{core::NoCredential{}}}) {
    const auto asked = require_password(other, std::nullopt);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind, ConnectorErrorKind::authFailed);
    EXPECT_EQ(asked.error().message, "Enter the password for .");
    EXPECT_FALSE(asked.error().code);
  }
}

}  // namespace column_info_test
}  // namespace qvr::connect
