#include "tabrix-core/dataset/saved_query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

TEST(SavedQuerySummary, CarriesOnlyTheCatalogMembers) {
  SavedQueryDoc doc{7, "Top customers", SavedQueryFolder::Shared, 11, std::string(100000, 'q'), 3,
                    *UtcDateTime::from_unix_seconds(1000), *UtcDateTime::from_unix_seconds(2000), 12};
  const SavedQuerySummary first = saved_query_summary(doc);
  EXPECT_EQ(first, (SavedQuerySummary{7, "Top customers", SavedQueryFolder::Shared, 11,
                                      *UtcDateTime::from_unix_seconds(2000)}));

  // Saving again changes the summary only where the catalog shows it.
  doc.text = "other";
  doc.version = 4;
  doc.updated_by = 13;
  doc.updated_at = *UtcDateTime::from_unix_seconds(3000);
  doc.folder = SavedQueryFolder::Mine;
  SavedQuerySummary second = saved_query_summary(doc);
  EXPECT_EQ(second.updated_at, *UtcDateTime::from_unix_seconds(3000));
  EXPECT_EQ(second.folder, SavedQueryFolder::Mine);
  second.updated_at = first.updated_at;
  second.folder = first.folder;
  EXPECT_EQ(second, first);
}

TEST(SavedQueryFolderJson, WordsAndTheirObjectForm) {
  struct Case {
    std::string_view text;
    std::optional<SavedQueryFolder> folder;  // none: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {R"("mine")", SavedQueryFolder::Mine, ""},
      {R"("shared")", SavedQueryFolder::Shared, ""},
      {R"({"shared":null})", SavedQueryFolder::Shared, ""},
      {R"("Shared")", std::nullopt, "unknown variant `Shared`, expected `mine` or `shared` at line 1 column 8"},
      {R"({"mine":1})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"mine":null,"shared":null})", std::nullopt, "expected value at line 1 column 12"},
      {"0", std::nullopt, "expected value at line 1 column 1"},
      {"null", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<SavedQueryFolder>(c.text);
    if (c.folder) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.folder) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
  }
  EXPECT_EQ(json::write_json_text(SavedQueryFolder::Mine), R"("mine")");
  EXPECT_EQ(json::write_json_text(SavedQuerySummary{4, "Open orders", SavedQueryFolder::Shared, 3,
                                                    *UtcDateTime::from_unix_seconds(1709647629)}),
            R"({"savedQueryId":4,"name":"Open orders","folder":"shared","ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})");
}

TEST(FieldIdsByName, TakesTheFirstExactMatchOfEachNameOrNothing) {
  DatasetSchema schema;
  for (auto [id, name] : {std::pair<std::uint32_t, const char*>{4, "Region"}, {9, "Amount"}, {2, "Region"}, {7, "region"}}) {
    FieldDef& f = schema.fields.emplace_back();
    f.field_id = id;
    f.name = name;
  }
  using Names = std::vector<std::string>;
  using Ids = std::optional<std::vector<std::uint32_t>>;
  struct Case {
    Names names;
    Ids ids;
  };
  const Case cases[] = {
      {{}, std::vector<std::uint32_t>{}},
      {{"Amount", "Region", "Amount"}, std::vector<std::uint32_t>{9, 4, 9}},
      {{"region"}, std::vector<std::uint32_t>{7}},
      {{"Amount", "REGION"}, std::nullopt},
      {{"Amount", ""}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(field_ids_by_name(c.names, schema), c.ids) << fmt::format("{}", fmt::join(c.names, ","));
  EXPECT_EQ(field_ids_by_name(Names{}, DatasetSchema{}), Ids(std::vector<std::uint32_t>{}));
  EXPECT_EQ(field_ids_by_name(Names{"Region"}, DatasetSchema{}), std::nullopt);
}

}  // namespace
}  // namespace tabrix::core
