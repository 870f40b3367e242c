// Replacing a dataset's display, Ask and write-back settings: each refusal writes nothing, what is
// stored is what the checks normalised, an unchanged block writes nothing, the checks run again on
// the schema that won a race, and the display's catalog note never fails the call.
#include "tabrix-engine/datasets/dataset_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSettingsTenant = 3;
constexpr std::uint64_t kSettingsDataset = 5;
// Spells out the tenant and dataset constants above; the three must change together.
const std::string kSchemaPath = "u3/datasets/5/schema.json";

// Both kinds of dataset have the same two fields, so a case that differs only in `input` shows a
// rule about the kind. Setting the input keys is what makes it an input dataset.
core::DatasetSchema sales(bool input) {
  core::DatasetSchema s;
  s.dataset_id = kSettingsDataset;
  s.name = "Sales";
  s.fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};
  s.next_field_id = 3;
  s.next_filter_id = 1;
  if (input) s.rows.input = core::InputKeys{{"Region"}, "Sales"};
  return s;
}

// The formula uses a stored field and is fine as it stands, so a refusal of such a field is about
// its name or the kind of dataset.
core::CalculatedField calc(std::string name) { return {std::move(name), "[Amount] * 2", core::FieldType::Number, ""}; }

// Gives n distinct names, c0 to c(n-1). None of them is a field of the Sales schema, and the cases
// below accept them, so a format need not name a stored column.
core::ColumnFormats formats(int n) {
  core::ColumnFormats out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("c{}", i), core::ColumnFormat{.thousands = true});
  return out;
}

class DatasetSettingsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // The assertion returns from this helper alone; the calling test runs on and would then fail at
  // its next look at the catalog.
  void put_catalog() {
    core::Catalog catalog;
    core::DatasetSummary entry;
    entry.dataset_id = kSettingsDataset;
    entry.name = "Sales";
    catalog.datasets.insert_or_assign(kSettingsDataset, entry);
    ASSERT_TRUE(run(store::put_json(store, catalog_path(kSettingsTenant), catalog)));
  }
  // `at` throws when the catalog has no entry for the dataset, so this needs put_catalog first.
  std::optional<core::UtcDateTime> noted_at() {
    return run(load_catalog(*engine, kSettingsTenant)).value().datasets.at(kSettingsDataset).updated_at;
  }
  core::DatasetSchema stored() {
    return run(store::get_json<core::DatasetSchema>(store, kSchemaPath)).value().value().document;
  }
  /// Stores `start`, runs `call` and gives the schema it stored; or, when `refused` is set, checks
  /// that the call was refused with that text and left the stored schema's bytes alone.
  template <class Call>
  std::optional<core::DatasetSchema> applied(std::string_view what, const core::DatasetSchema& start, Call call,
                                             const std::optional<std::string>& refused) {
    // Storing the start schema anew makes the cases of a table independent of each other and of
    // their order.
    put_schema(kSettingsTenant, start);
    // Raw bytes are compared later, so even a rewrite that parses to an equal schema but is
    // encoded differently would show.
    const auto before = bytes(kSchemaPath);
    auto got = run(call());
    if (refused) {
      EXPECT_FALSE(got) << what;
      // EXPECT_FALSE does not stop the test, and `error()` may be read only when there is an
      // error.
      if (!got) {
        EXPECT_EQ(got.error().to_string(), *refused) << what;
      }
      EXPECT_EQ(bytes(kSchemaPath), before) << what;
      return std::nullopt;
    }
    // The text after `<<` is evaluated just on failure, so `error()` is not touched when the call
    // succeeded.
    EXPECT_TRUE(got) << what << ": " << got.error().to_string();
    // The expectation above lets the test go on, so this return keeps the lines below from reading
    // a result that is not there.
    if (!got) return std::nullopt;
    // The call must hand back exactly what it stored, normalised texts included.
    EXPECT_EQ(stored(), *got) << what;
    return std::move(*got);
  }
  /// The outcome as the caller sees it: the error's text, or nothing.
  template <class Call>
  std::optional<std::string> refusal(Call call) {
    auto got = run(call());
    if (got) return std::nullopt;
    return got.error().to_string();
  }
};

TEST_F(DatasetSettingsTest, DisplayIsCheckedAgainstTheStoredSchema) {
  // An empty `refused` means the display must be accepted. Names are compared without regard to
  // case, and the message quotes the offending spelling: of "Double" and "DOUBLE" it names the
  // second. The limit on formats is inclusive, so 1000 pass and 1001 do not.
  struct Case {
    std::string_view what;
    bool input;
    core::Display display;
    std::optional<std::string> refused;
  } cases[] = {
      {"formats on an input dataset", true, {{}, formats(2)}, std::nullopt},
      {"a calculated field on an input dataset", true, {{calc("Double")}, formats(2)},
       "invalid: calculated fields are for source datasets"},
      {"a calculated field on a source dataset", false, {{calc(" Double ")}, {}}, std::nullopt},
      {"a column's name in other case", false, {{calc("region")}, {}},
       "invalid: calculated field 'region' has the name of a column of Sales"},
      {"two names in other case", false, {{calc("Double"), calc("DOUBLE")}, {}},
       "invalid: two calculated fields are named 'DOUBLE'"},
      {"a formula missing", false, {{core::CalculatedField{"Double", " ", core::FieldType::Number, ""}}, {}},
       "invalid: calculated field 'Double' needs a formula"},
      {"1000 formats", false, {{}, formats(1000)}, std::nullopt},
      {"1001 formats", false, {{}, formats(1001)}, "invalid: a dataset keeps at most 1000 column formats"},
  };
  for (const Case& c : cases) {
    auto got = applied(
        c.what, sales(c.input),
        [&] { return set_dataset_display(*engine, kSettingsTenant, kSettingsDataset, c.display); }, c.refused);
    // A refused case has been checked in full by then and leaves nothing to look at.
    if (!got) continue;
    EXPECT_EQ(got->display.column_formats.size(), c.display.column_formats.size()) << c.what;
    // One accepted case passes " Double " with blanks on both ends, so this holds only if the
    // stored name is trimmed.
    for (const auto& field : got->display.calculated_fields) EXPECT_EQ(field.name, "Double") << c.what;
  }
}

TEST_F(DatasetSettingsTest, AnUnchangedDisplayWritesNothingButIsStillNoted) {
  put_schema(kSettingsTenant, sales(false));
  put_catalog();
  const core::Display display{{calc("Double")}, formats(1)};
  ASSERT_TRUE(run(set_dataset_display(*engine, kSettingsTenant, kSettingsDataset, display)));
  // The object's version is taken after the first write; if it is the same after the second call,
  // the schema object was not written again.
  const auto written = run(store.get_object(kSchemaPath)).value()->version;
  const auto first_note = noted_at();
  ASSERT_TRUE(first_note);

  // Without moving the clock both notes would carry the same time, and a second note could not be
  // told from none.
  clock->advance(1h);
  auto again = run(set_dataset_display(*engine, kSettingsTenant, kSettingsDataset, display));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display, display);
  EXPECT_EQ(run(store.get_object(kSchemaPath)).value()->version, written);
  // The catalog is stamped although the schema was left alone, so noting does not depend on there
  // having been a change.
  EXPECT_EQ(noted_at(), utc_now(*engine));
  EXPECT_NE(noted_at(), first_note);
}

TEST_F(DatasetSettingsTest, AFailedCatalogNoteIsLoggedAndTheDisplayStays) {
  put_schema(kSettingsTenant, sales(false));
  // A lone brace is broken JSON, so the catalog cannot be read when the display is noted on it.
  // The schema has its own object and is not affected.
  ASSERT_TRUE(run(store.put_object(catalog_path(kSettingsTenant), "{")));
  // Must exist before the call, as it is what collects the events.
  core::trace::test::CaptureEvents capture;
  auto got = run(set_dataset_display(*engine, kSettingsTenant, kSettingsDataset, core::Display{{calc("Double")}, {}}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(stored().display.calculated_fields.size(), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_engine::datasets");
  EXPECT_EQ(events[0].message, "noting the display change on the catalog failed");
  // Names and values run in parallel: index 1 is the dataset, index 2 the error.
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[1]), kSettingsDataset);
  // Only the start is compared, since what follows is the parser's own account of the error.
  EXPECT_TRUE(std::get<std::string>(events[0].values[2]).starts_with("store: corrupt json at u3/catalog.json"));
}

// A rival renames a column between the setter's read and its write: the check runs again on the
// schema that won, and the rival's change survives the setter's.
TEST_F(DatasetSettingsTest, ChecksRunAgainOnTheSchemaThatWonTheRace) {
  put_schema(kSettingsTenant, sales(false));
  // The hook acts on reads of this one path, and `races` says how often: once, so that the second
  // attempt finds a quiet store.
  racing->watched = kSchemaPath;
  racing->races = 1;
  // The rival writes through the inner store, right after the setter has read. The setter's own
  // write is then based on an outdated schema and has to start over.
  racing->after_read = [](store::ObjectStore& inner) {
    // Against the first schema "double" is a free name; against the renamed one it clashes with a
    // column. The refusal can thus only come from a check on the second read.
    auto renamed = sales(false);
    renamed.fields[0].name = "Double";
    const auto path = store::ObjectPath::parse(kSchemaPath).value();
    ASSERT_TRUE(inner.put(path, store::encode_json(renamed), store::PutMode::overwrite()));
  };
  EXPECT_EQ(refusal([&] {
              return set_dataset_display(*engine, kSettingsTenant, kSettingsDataset, core::Display{{calc("double")}, {}});
            }),
            "invalid: calculated field 'double' has the name of a column of Sales");
  EXPECT_TRUE(stored().display.calculated_fields.empty());

  // The first race left the renamed schema behind, so the stored state and the race count are both
  // set up again.
  put_schema(kSettingsTenant, sales(false));
  racing->races = 1;
  racing->after_read = [](store::ObjectStore& inner) {
    auto edited = sales(false);
    // A change the write-back setter has no part in. It would be lost if the retry wrote the
    // schema from the first read.
    edited.query_editors = {77};
    const auto path = store::ObjectPath::parse(kSchemaPath).value();
    ASSERT_TRUE(inner.put(path, store::encode_json(edited), store::PutMode::overwrite()));
  };
  auto got =
      run(set_dataset_writeback(*engine, kSettingsTenant, kSettingsDataset, core::WritebackSettings{{" region "}, {}}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(stored().query_editors, std::vector<std::uint64_t>{77});
  // " region " is trimmed and takes the spelling of the field it names.
  EXPECT_EQ(stored().writeback, (core::WritebackSettings{{"Region"}, {}}));
}

TEST_F(DatasetSettingsTest, AskKeepsOnlyWhatIsLeftAfterItsChecks) {
  // The texts carry blanks and the keys a different case, so the stored form differs from the
  // input in both respects.
  core::AiNotes notes;
  notes.row_grain = " one order ";
  notes.fields = {{"region", core::AiFieldNote{"where", ""}}};
  core::AskSettings kept_ask{std::nullopt, {{"AMOUNT", core::AiFieldPolicy::Exclude}}};
  // `stored` is what must be left after a successful call, and nothing means that the whole block
  // is gone. Keys take the field's spelling, so "region" and "Region" are the same field, and a
  // policy for each is refused as a duplicate. Notes whose texts are blank throughout count as no
  // notes.
  struct Case {
    std::string_view what;
    core::AskSettings ask;
    std::optional<std::string> refused;
    std::optional<core::AskSettings> stored;
  } cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt},
      {"notes with only blank texts", {core::AiNotes{" ", {{"Region", core::AiFieldNote{}}}, ""}, {}}, std::nullopt,
       std::nullopt},
      {"notes", {notes, {}}, std::nullopt,
       core::AskSettings{core::AiNotes{"one order", {{"Region", core::AiFieldNote{"where", ""}}}, ""}, {}}},
      {"a policy", kept_ask, std::nullopt, core::AskSettings{std::nullopt, {{"Amount", core::AiFieldPolicy::Exclude}}}},
      {"a note on no field", {core::AiNotes{"", {{"Nope", core::AiFieldNote{"x", ""}}}, ""}, {}},
       "invalid: 'Nope' is not a field of Sales", std::nullopt},
      {"a policy twice", {std::nullopt, {{"Region", core::AiFieldPolicy::Allow}, {"region", core::AiFieldPolicy::Exclude}}},
       "invalid: 'Region' is named twice", std::nullopt},
  };
  for (const Case& c : cases) {
    auto start = sales(false);
    // Each case begins with a policy in place, so an empty outcome shows that the block was
    // removed and not just never set.
    start.ask = core::AskSettings{std::nullopt, {{"Region", core::AiFieldPolicy::Allow}}};
    auto got = applied(
        c.what, start, [&] { return set_dataset_ask(*engine, kSettingsTenant, kSettingsDataset, c.ask); }, c.refused);
    if (got) {
      EXPECT_EQ(got->ask, c.stored) << c.what;
    }
  }
}

TEST_F(DatasetSettingsTest, WritebackIsValidatedOrRemoved) {
  // No settings and settings with two empty lists end the same way: the block is removed. Key
  // fields are trimmed, matched without regard to case and stored in the field's spelling.
  struct Case {
    std::string_view what;
    std::optional<core::WritebackSettings> writeback;
    std::optional<std::string> refused;
    std::optional<core::WritebackSettings> stored;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"two empty lists", core::WritebackSettings{}, std::nullopt, std::nullopt},
      {"a key field", core::WritebackSettings{{" amount"}, {}}, std::nullopt, core::WritebackSettings{{"Amount"}, {}}},
      {"a key field twice", core::WritebackSettings{{"Region", "REGION"}, {}},
       "invalid: 'Region' is named twice in the key fields", std::nullopt},
      {"no such field", core::WritebackSettings{{"Nope"}, {}}, "invalid: key field 'Nope' is not a stored field of Sales",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto start = sales(false);
    // As with Ask, a block is in place beforehand so that its removal can be seen.
    start.writeback = core::WritebackSettings{{"Region"}, {}};
    auto got = applied(
        c.what, start, [&] { return set_dataset_writeback(*engine, kSettingsTenant, kSettingsDataset, c.writeback); },
        c.refused);
    if (got) {
      EXPECT_EQ(got->writeback, c.stored) << c.what;
    }
  }
  EXPECT_EQ(refusal([&] { return set_dataset_writeback(*engine, kSettingsTenant, 99, std::nullopt); }),
            "not found: dataset 99");
}

// An import carries each block over on its own: a refused one becomes a note and the next still
// runs; a block with nothing in it is not set at all.
TEST_F(DatasetSettingsTest, ImportCarriesEachBlockOverOnItsOwn) {
  // Carries the three blocks over in a fixed order and gathers the notes in that order. No note
  // means that the block was either stored or empty.
  const auto carry = [&](const core::DatasetSchema& packaged) {
    std::vector<std::string> notes;
    for (auto block : {CarriedSettings::Display, CarriedSettings::Ask, CarriedSettings::Writeback})
      if (auto note = run(carry_over_settings(*engine, kSettingsTenant, kSettingsDataset, "Sales (2)", packaged, block)))
        notes.push_back(std::move(*note));
    return notes;
  };
  put_schema(kSettingsTenant, sales(false));
  const auto untouched = run(store.get_object(kSchemaPath)).value()->version;
  auto empty = sales(false);
  // Write-back settings that exist but hold two empty lists count as empty, just like settings
  // that are absent.
  empty.writeback = core::WritebackSettings{};
  EXPECT_TRUE(carry(empty).empty());
  EXPECT_EQ(run(store.get_object(kSchemaPath)).value()->version, untouched);

  // The first and last blocks are refused and the middle one is good, which shows that a refusal
  // neither stops the next block nor undoes an earlier one.
  auto packaged = sales(false);
  packaged.display = core::Display{{calc("REGION")}, formats(1)};
  packaged.ask = core::AskSettings{std::nullopt, {{"amount", core::AiFieldPolicy::Exclude}}};
  packaged.writeback = core::WritebackSettings{{"Nope"}, {}};
  // The note opens with the label passed by the caller, "Sales (2)", while the reason inside it
  // uses the stored schema's name, "Sales".
  EXPECT_EQ(carry(packaged),
            (std::vector<std::string>{
                "Sales (2): its calculated fields and formats were not carried over (invalid: calculated field "
                "'REGION' has the name of a column of Sales)",
                "Sales (2): its key fields and write actions were not carried over (invalid: key field 'Nope' is "
                "not a stored field of Sales)"}));
  EXPECT_EQ(stored().ask, (core::AskSettings{std::nullopt, {{"Amount", core::AiFieldPolicy::Exclude}}}));
  // The format in the refused display was fine, yet it was not stored either: a block goes over
  // whole or not at all.
  EXPECT_EQ(stored().display, core::Display{});

  // With the clashing field gone, the same display passes and its one format arrives.
  packaged.display.calculated_fields.clear();
  packaged.writeback = core::WritebackSettings{{"region"}, {}};
  EXPECT_TRUE(carry(packaged).empty());
  EXPECT_EQ(stored().display.column_formats.size(), 1u);
  EXPECT_EQ(stored().writeback, (core::WritebackSettings{{"Region"}, {}}));
}

}  // namespace
}  // namespace tabrix::engine
