/*
 * Checks how a report's datasets become manifest entries: which rows are counted, when a reference
 * and an as-of time are carried, and how the directory name is made. The dataset helper builds
 * inputs with rows and an as-of time already set, so an entry without them shows that the builder
 * left them out. A report's kind and a dataset's binding together decide the contents, while
 * position and name decide the directory. The slug rules are tested on their own, because the
 * directory names build on them.
 */
#include "tabrix-qvrr/manifest_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::qvrr::manifest_entries_test {

using core::BindingHome;
using core::BindingMode;
using core::DatasetRef;
namespace json = core::json;

// The defaults give two rows and no id of its own (0). The as-of time is set whatever the binding,
// so a test that needs it absent has to reset it.
ReportFileDataset dataset(std::string name, BindingMode mode, BindingHome home, std::uint64_t workspace,
                          std::uint64_t id, std::size_t rows = 2, std::uint64_t own_id = 0) {
  ReportFileDataset d;
  d.schema.name = std::move(name);
  d.schema.dataset_id = own_id;
  d.schema.binding.mode = mode;
  d.schema.binding.home = home;
  d.schema.binding.workspace_id = workspace;
  d.schema.binding.dataset_id = id;
  d.rows.assign(rows, json::Value(json::Object{{"a", 1}}));
  d.as_of = "2024-05-17T08:00:00Z";
  return d;
}

// The argument is JSON text and not a plain word, so the caller supplies the quotes around a
// string kind. Text that does not parse makes value() throw.
json::Value report_of_kind(const char* kind_json) {
  return json::parse_value(std::string(R"({"reportName":"R","kind":)") + kind_json + "}").value();
}

TEST(ManifestEntriesTest, RowsReferenceAndAsOfFollowTheBindingAndThePrintableReport) {
  struct Case {
    bool printable;
    BindingMode mode;
    BindingHome home;
    std::uint64_t workspace;
    std::uint64_t id;
    std::uint64_t row_count;  // 2 rows each: the count when the file holds them
    bool reference;
    bool as_of;
  };
  constexpr auto kKept = BindingMode::Kept;
  constexpr auto kThrough = BindingMode::ReadThrough;
  constexpr auto kDoc = BindingHome::Document;
  constexpr auto kLocal = BindingHome::Local;
  constexpr auto kWeb = BindingHome::Web;
  // A reference needs a home outside the document and both ids other than 0; workspace 4 with
  // dataset 0 gives none, and then no rows are counted either. A document dataset has its rows
  // counted only when they are kept. In a printable report the count is 0 for each binding here,
  // and the as-of time is dropped while the reference stays: local 4/5 goes from 2 rows with a
  // time to 0 rows without one.
  const Case cases[] = {
      {false, kKept, kDoc, 0, 0, 2, false, false},
      {false, kKept, kDoc, 4, 5, 2, false, false},  // ids of a document dataset name nothing outside
      {false, kThrough, kDoc, 4, 5, 0, false, false},
      {false, kKept, kLocal, 4, 5, 2, true, true},
      {false, kThrough, kWeb, 4, 5, 2, true, true},
      {false, kKept, kWeb, 4, 0, 0, false, false},
      {false, kKept, kLocal, 0, 5, 0, false, false},
      {false, kThrough, kLocal, 0, 0, 0, false, false},
      {true, kKept, kDoc, 0, 0, 0, false, false},
      {true, kThrough, kDoc, 4, 5, 0, false, false},
      {true, kKept, kLocal, 4, 5, 0, true, false},
      {true, kThrough, kWeb, 4, 5, 0, true, false},
      {true, kKept, kWeb, 0, 5, 0, false, false},
  };
  for (const Case& c : cases) {
    const std::vector<ReportFileDataset> datasets = {dataset("D", c.mode, c.home, c.workspace, c.id)};
    const auto entries = build_manifest_datasets(report_of_kind(c.printable ? "\"printable\"" : "\"dashboard\""), datasets);
    ASSERT_EQ(entries.size(), 1u);
    const ManifestDataset& e = entries[0];
    const std::string what = json::write_json_text(e);
    EXPECT_EQ(e.mode, c.mode) << what;
    EXPECT_EQ(e.row_count, c.row_count) << what;
    // Comparing with a count other than 0 works because each dataset here has two rows; an empty
    // one would count 0 even where its rows belong in the file.
    EXPECT_EQ(dataset_rows_in_file(datasets[0].schema.binding, c.printable), c.row_count != 0) << what;
    EXPECT_EQ(e.reference.has_value(), c.reference) << what;
    if (c.reference) {
      EXPECT_EQ(*e.reference, (DatasetRef{c.home, c.workspace, c.id})) << what;
    }
    EXPECT_EQ(e.as_of.has_value(), c.as_of) << what;
    // The helper's own id is 0 here, which means no id and must not turn into an optional holding
    // 0.
    EXPECT_FALSE(e.source_dataset_id) << what;
  }
}

TEST(ManifestEntriesTest, OnlyTheTextPrintableMakesAReportPrintable) {
  struct Case {
    const char* report;
    bool printable;
  };
  // The match is exact in case and type, and it looks only at the kind member of an object. An
  // array or a bare string holding the same word gives false and no error.
  const Case cases[] = {
      {R"({"kind":"printable"})", true},   {R"({"kind":"dashboard"})", false}, {R"({"kind":"Printable"})", false},
      {R"({"kind":["printable"]})", false}, {R"({"kind":null})", false},       {R"({})", false},
      {R"(["printable"])", false},          {R"("printable")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_printable_report(json::parse_value(c.report).value()), c.printable) << c.report;
}

TEST(ManifestEntriesTest, EntriesAreNumberedInOrderWithTheirOwnIdsAndNames) {
  // The last three arguments are id, rows and own id. The two datasets called Orders get different
  // directories only through their number. The last one has a row but dataset id 0 in its local
  // binding, so it ends up with rowCount 0 and no reference, while its own id 1 is still written.
  const std::vector<ReportFileDataset> datasets = {
      dataset("Orders", BindingMode::Kept, BindingHome::Document, 0, 0, 3, 77),
      dataset("Orders", BindingMode::Kept, BindingHome::Document, 0, 0, 0, 0),
      dataset("%%%", BindingMode::ReadThrough, BindingHome::Web, 1, 9, 1, 5),
      dataset("Sales 2024 (EU)", BindingMode::Kept, BindingHome::Local, 1, 0, 1, 1),
  };
  // A report without a kind counts as not printable, so the kept rows are counted.
  const json::Value no_kind = json::parse_value(R"({"reportName":"R"})").value();
  const auto entries = build_manifest_datasets(no_kind, datasets);
  ASSERT_EQ(entries.size(), 4u);
  // The raw strings need the j delimiter because the name ending in (EU) puts a parenthesis right
  // before a quote, which would end a plain raw string early.
  EXPECT_EQ(json::write_json_text(entries),
            R"j([{"dir":"datasets/1-Orders","name":"Orders","mode":"kept","rowCount":3,"sourceDatasetId":77},)j"
            R"j({"dir":"datasets/2-Orders","name":"Orders","mode":"kept","rowCount":0},)j"
            R"j({"dir":"datasets/3-item","name":"%%%","mode":"readThrough","rowCount":1,"sourceDatasetId":5,)j"
            R"j("reference":{"home":"web","workspaceId":1,"datasetId":9},"asOf":"2024-05-17T08:00:00Z"},)j"
            R"j({"dir":"datasets/4-Sales-2024-EU","name":"Sales 2024 (EU)","mode":"kept","rowCount":0,"sourceDatasetId":1}])j");
  EXPECT_TRUE(build_manifest_datasets(no_kind, {}).empty());

  // A reference dataset without an as-of time carries none.
  std::vector<ReportFileDataset> without_as_of = {dataset("L", BindingMode::Kept, BindingHome::Local, 1, 2)};
  without_as_of[0].as_of.reset();
  EXPECT_FALSE(build_manifest_datasets(no_kind, without_as_of)[0].as_of);
}

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ManifestEntriesTest, SlugsKeepLettersAndDigitsOfAnyScriptAndCutAtEightyCharacters) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // A run of other characters, hyphens included, becomes one hyphen, and runs at either end
  // vanish; if nothing is left the slug is "item". The cut comes after that: 79 x and " yy" first
  // give 82 characters, and the cut at 80 leaves the hyphen at the end. Leading spaces use up none
  // of the 80. Literals are split before a b because a hex escape would otherwise take it in as
  // another digit.
  const Case cases[] = {
      {"Sales 2024 (EU)", "Sales-2024-EU"},
      {"  Q1 / Q2 (old)", "Q1-Q2-old"},
      {"___", "___"},
      {"a_b-c", "a_b-c"},
      {"--a--b--", "a-b"},
      {"Ventes \xc3\xa9t\xc3\xa9", "Ventes-\xc3\xa9t\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf", "\xe6\x97\xa5\xe6\x9c\xac-\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf"},
      {"\xd9\xa3\xe2\x85\xab\xc2\xb2", "\xd9\xa3\xe2\x85\xab\xc2\xb2"},  // Arabic-Indic 3, Roman XII, superscript 2
      {"a\xf0\x9f\x98\x80" "b", "a-b"},                                  // an emoji is no letter
      {"a\xff\xfe" "b", "a-b"},                                          // nor is a malformed byte
      {"%%%", "item"},
      {"", "item"},
      {" - ", "item"},
      {times("x", 100), times("x", 80)},
      {times("x", 79) + " yy", times("x", 79) + "-"},
      {"  " + times("x", 80) + "  ", times("x", 80)},
      {times("\xc3\xa9", 100), times("\xc3\xa9", 80)},
  };
  for (const Case& c : cases) {
    const std::string slug = file_name_slug(c.name);
    EXPECT_EQ(slug, c.slug) << c.name;
    // The limit counts characters and not bytes: 80 of the two-byte letters take 160 bytes.
    EXPECT_LE(core::char_count(slug), 80u) << c.name;
  }
  // The index counts from 0 and the directory number from 1.
  EXPECT_EQ(dataset_dir(0, "Sales 2024 (EU)"), "datasets/1-Sales-2024-EU");
  EXPECT_EQ(dataset_dir(2, "%%%"), "datasets/3-item");
}

}  // namespace tabrix::qvrr::manifest_entries_test
