// Personal-data fields over stored generations: what the name rule and the sample decide, which
// cells the sample counts, the Ask field policy on top, and when the cached detection is used,
// replaced or left alone. Every engine cache but the personal-data one is off and the store counts
// its reads, so a sample that was (or was not) taken shows as reads of the generation's files.
#include "tabrix-engine/queries/personal_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine::personal_data_test {
namespace {

using core::CellValue;
using core::FieldType;
using Names = std::set<std::string>;

constexpr std::uint32_t kContact = 1;

// With these caches on, a repeated sample could be answered from memory and never reach the
// counting store, and the read counts would then prove nothing.
EngineSettings without_caches() {
  CacheSettings c;
  c.shared_cache_bytes = 0;
  c.delta_file_cache_bytes = 0;
  c.index_cache_bytes = 0;
  c.chunk_cache_bytes = 0;
  c.document_cache_ttl = std::chrono::nanoseconds(0);
  return EngineSettings(c);
}

/// Records 1, 2, … with `cells` under field `field` (none: the record lacks the field).
std::vector<core::Record> records(const std::vector<std::optional<CellValue>>& cells, std::uint32_t field = kContact,
                                  std::uint64_t first_id = 1) {
  std::vector<core::Record> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    core::Record r;
    r.record_id = first_id + i;
    r.version = 1;
    // A missing optional leaves the record without the field, whereas `CellValue(nullptr)` stores
    // a null cell. The sample has to ignore both, so the tests need to tell them apart.
    if (cells[i]) {
      r.fields.insert_or_assign(field, *cells[i]);
      r.field_versions.insert_or_assign(field, 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

/// `n` copies of `text`.
std::vector<std::optional<CellValue>> times(std::size_t n, const char* text) {
  return std::vector<std::optional<CellValue>>(n, CellValue(text));
}
// The left side is taken by value, so a chain of sums keeps extending one vector. Order is kept,
// which matters because `records` numbers the cells by position.
std::vector<std::optional<CellValue>> operator+(std::vector<std::optional<CellValue>> a,
                                                const std::vector<std::optional<CellValue>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

core::DatasetSchema schema_of(std::vector<core::FieldDef> fields, std::uint64_t dataset = test::GenerationFixture::kDataset) {
  core::DatasetSchema s;
  s.dataset_id = dataset;
  s.name = "Contacts";
  s.fields = std::move(fields);
  s.next_field_id = 10;
  return s;
}

class PersonalDataTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // The engine is made in the constructor body, when the fixture base and the members `counting`
  // and `counted` below are already initialised.
  PersonalDataTest() { engine = std::make_shared<Engine>(counted, without_caches(), clock); }

  /// Makes `version` the current one, holding `rows` in one chunk (none without rows).
  void publish(std::uint64_t version, const std::vector<core::Record>& rows, std::uint64_t dataset = kDataset) {
    core::DatasetManifest m = manifest(version, 1);
    if (!rows.empty()) {
      // The file name carries the version, so publishing another version of the dataset does not
      // overwrite this chunk. Tests that remove the file rely on the same name.
      m.chunks = {put_chunk("gen1/chunks/v" + std::to_string(version) + ".bin", rows, 0, 0, dataset)};
      // The next id comes from the last row, so callers must pass rows in ascending id order.
      m.next_record_id = rows.back().record_id + 1;
    } else {
      m.next_record_id = 1;
    }
    // Deleted rows stay in the chunk but are left out of the record count.
    for (const auto& r : rows) m.record_count += r.deleted ? 0 : 1;
    m.next_seq = 1;
    put_manifest(kTenant, dataset, m);
    put_pins(kTenant, dataset, pins(version, version + 1));
  }

  std::expected<Names, EngineError> try_fields(std::uint64_t dataset = kDataset) {
    return run(personal_data_fields(engine, ReadScope::for_request(), kTenant, dataset));
  }
  Names fields(std::uint64_t dataset = kDataset) {
    auto got = try_fields(dataset);
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(Names{});
  }
  std::optional<PersonalDataFields> cached(std::uint64_t dataset = kDataset) {
    // The key is tenant and dataset alone. The version is kept inside the entry, so an entry of
    // another version can be found here and has to be compared by its version.
    return engine->personal_data_cache.get({kTenant, dataset});
  }

  /// Reads of the chunk and delta files that the stored manifests of `versions` name.
  int row_reads(std::initializer_list<std::uint64_t> versions, std::uint64_t dataset = kDataset) {
    // A set, because two versions may name the same file and its reads must be added only once.
    std::set<std::string> paths;
    for (std::uint64_t v : versions) {
      // The manifests are fetched through the fixture's own store and not through `counted`. A
      // version that is not stored contributes no paths.
      auto m = run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, dataset, v)));
      if (!m || !*m) continue;
      for (const auto& c : (*m)->document.chunks) paths.insert(c.path);
      for (const auto& d : (*m)->document.deltas) paths.insert(d.path);
    }
    int reads = 0;
    for (const std::string& p : paths) reads += counting->reads(dataset_subpath(kTenant, dataset, p));
    return reads;
  }

  std::shared_ptr<test::ReadCountingStore> counting = std::make_shared<test::ReadCountingStore>(racing);
  // Declared after `counting` because members are initialised in order of declaration and this one
  // is built from it.
  store::DocumentStore counted = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool);
};

TEST_F(PersonalDataTest, TheSampleCountsNonBlankTextCellsAndWantsStrictlyMoreThanHalf) {
  struct Case {
    const char* what;
    std::vector<std::optional<CellValue>> cells;
    bool personal;
  };
  // The mixed cases turn on the denominator. Two telephone numbers and an address among 5 texts
  // are 3 of 5, while bare digits leave 1 of 4. With blanks ignored, 2 of 3 texts are addresses;
  // counting the four blanks would make it 2 of 7. Likewise the non-text and missing cells would
  // turn 2 of 3 into 2 of 10.
  const Case cases[] = {
      {"6 of 10 addresses", times(6, "ann@example.com") + times(4, "n/a"), true},
      {"5 of 10 addresses is only half", times(5, "ann@example.com") + times(5, "n/a"), false},
      {"4 of 7", times(4, "ann@example.com") + times(3, "n/a"), true},
      {"3 of 6", times(3, "ann@example.com") + times(3, "n/a"), false},
      {"telephone numbers count as addresses do",
       times(1, "+44 20 7946 0958") + times(1, "(555) 123-4567") + times(1, "ann@example.com") + times(2, "x"), true},
      {"a bare run of digits is no telephone number", times(3, "5551234567") + times(1, "ann@example.com"), false},
      {"texts blank after trimming do not count",
       times(2, " ann@example.com\t") + times(1, "") + times(1, "  ") + times(1, "\t\n") +
           times(1, "\xE3\x80\x80") /* ideographic space */ + times(1, "x"),
       true},
      {"cells that are not texts, and missing cells, count for nothing",
       times(2, "ann@example.com") + times(1, "x") +
           std::vector<std::optional<CellValue>>{CellValue(5551234567.0), CellValue(nullptr), CellValue(true),
                                                 CellValue(core::json::Array{CellValue("a@b.co")}),
                                                 CellValue(core::json::Object{{"a", CellValue("a@b.co")}}),
                                                 std::nullopt, std::nullopt},
       true},
      {"a field of blanks and missing cells is never personal by content",
       times(3, " ") + std::vector<std::optional<CellValue>>{std::nullopt, CellValue(nullptr)}, false},
      {"addresses with white space inside are not addresses", times(3, "ann @example.com") + times(1, "a@b.co"), false},
      {"no rows at all", {}, false},
  };
  // One text field per case, side by side in the same rows; a shorter case's field is missing
  // from the later rows.
  std::vector<core::FieldDef> defs;
  std::vector<core::Record> rows;
  Names expected;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "Case " + std::to_string(i);
    defs.push_back({i + 1, name, FieldType::Text});
    // Answers come back in lower case, so the expected names are lowered too.
    if (cases[i].personal) expected.insert(core::lower_case(name));
    const std::vector<core::Record> own = records(cases[i].cells, i + 1);
    // The rows only grow, to the length of the longest case. Each case numbers its records from 1,
    // so position r has the same record id in all of them, and writing it again changes nothing.
    if (rows.size() < own.size()) rows.resize(own.size());
    for (std::size_t r = 0; r < own.size(); ++r) {
      rows[r].record_id = own[r].record_id;
      rows[r].version = 1;
      for (const auto& [field, value] : own[r].fields) rows[r].fields.insert_or_assign(field, value);
    }
  }
  put_schema(kTenant, schema_of(defs));
  publish(3, rows);
  const Names found = fields();
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(found.contains("case " + std::to_string(i)), cases[i].personal) << cases[i].what;
  // The loop above names the failing case; this comparison also catches a name that belongs to no
  // case.
  EXPECT_EQ(found, expected);
}

TEST_F(PersonalDataTest, TheSampleIsTheFirstThousandLiveRowsByRecordId) {
  const auto deleted = [](std::vector<core::Record> rows) {
    for (auto& r : rows) r.deleted = true;
    return rows;
  };
  // The first list must hold the lower ids, since `publish` takes the next id from the last row.
  const auto join = [](std::vector<core::Record> a, const std::vector<core::Record>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<core::Record> rows;
    bool personal;
  };
  // Each case would turn out the other way under a wrong sample. Counting deleted rows gives 400
  // addresses of 700 in the first, and reading all rows gives 1500 of 2500 in the second. In the
  // third, the live sample holds 600 addresses of 1000; if the 600 deleted rows took places, only
  // the 400 others would be left in it.
  const Case cases[] = {
      {"deleted rows are not sampled",
       join(deleted(records(times(400, "ann@example.com"))), records(times(300, "x"), kContact, 401)), false},
      {"addresses past the first thousand live rows are never seen",
       join(records(times(1000, "n/a")), records(times(1500, "ann@example.com"), kContact, 1001)), false},
      {"deleted rows take no place in the sample",  // live: 400 others, then 600 addresses sampled
       join(join(deleted(records(times(600, "n/a"))), records(times(400, "n/a"), kContact, 601)),
            records(times(1500, "ann@example.com"), kContact, 1001)),
       true},
  };
  std::uint64_t dataset = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own dataset because all of them publish version 3, and a cached result
    // for one would otherwise answer the next.
    ++dataset;
    put_schema(kTenant, schema_of({{kContact, "Contact", FieldType::Text}}, dataset));
    publish(3, c.rows, dataset);
    EXPECT_EQ(fields(dataset), c.personal ? Names{"contact"} : Names{});
  }
}

TEST_F(PersonalDataTest, NamesDecideWithoutReadingARow) {
  // No text field is left undecided here: Email and Home Phone are settled by name, Amount is a
  // number and Notes is a date. That is why the removed chunk does no harm.
  put_schema(kTenant, schema_of({{1, "Email", FieldType::Text},
                                 {2, "Home Phone", FieldType::Text},
                                 {3, "Amount", FieldType::Number},
                                 {4, "Notes", FieldType::Date}}));
  // The manifest names a chunk that is not stored: a row read would fail.
  publish(3, records(times(3, "ann@example.com")));
  remove_file("gen1/chunks/v3.bin");
  EXPECT_EQ(fields(), (Names{"email", "home phone"}));
  EXPECT_EQ(row_reads({3}), 0);
  // One text field that the names leave open makes the read, and its failure is the answer.
  constexpr std::uint64_t kOther = 8;
  put_schema(kTenant, schema_of({{1, "Email", FieldType::Text}, {2, "Remarks", FieldType::Text}}, kOther));
  publish(3, records(times(3, "ann@example.com")), kOther);
  remove_file("gen1/chunks/v3.bin", kOther);
  const auto failed = try_fields(kOther);
  ASSERT_FALSE(failed);
  // A chunk that the manifest names but the store lacks is reported as Corrupt, unlike a missing
  // version, which is Gone.
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Corrupt) << failed.error().to_string();
  EXPECT_FALSE(cached(kOther).has_value()) << "a failed scan cached something";
}

TEST_F(PersonalDataTest, NumberAndDateFieldsAreNeverPersonalByTheirNameOrTheirValues) {
  put_schema(kTenant,
             schema_of({{1, "Email", FieldType::Number}, {2, "Contact", FieldType::Date}, {3, "Phone", FieldType::Number}}));
  // The cells hold texts that would count as personal in a text field, so the empty answer can
  // only come from the field types.
  std::vector<core::Record> rows = records(times(4, "ann@example.com"), 1);
  for (auto& r : rows) {
    r.fields.insert_or_assign(2, CellValue("ann@example.com"));
    r.fields.insert_or_assign(3, CellValue("+1 555 123 4567"));
  }
  publish(3, rows);
  EXPECT_EQ(fields(), Names{});
  EXPECT_EQ(row_reads({3}), 0) << "no text field, so nothing to sample";

  // Only the Ask policy makes them personal.
  core::DatasetSchema s = schema_of({{1, "Email", FieldType::Number}, {2, "Contact", FieldType::Date}, {3, "Phone", FieldType::Number}});
  s.ask = core::AskSettings{};
  // The policy name differs in case from the schema's "Contact" and still applies; the answer is
  // in lower case.
  s.ask->field_policy = {{"CONTACT", core::AiFieldPolicy::Exclude}};
  put_schema(kTenant, s);
  EXPECT_EQ(fields(), Names{"contact"});
}

TEST_F(PersonalDataTest, NamesComeBackInLowerCaseWithTheAskPolicyAppliedOnTop) {
  // The two detected fields take different routes: WorkEmail is found by its name, and the second
  // field by its content, 3 addresses of 3. Its last letter lies outside ASCII, so lowering has to
  // work on Unicode text.
  core::DatasetSchema s = schema_of({{1, "WorkEmail", FieldType::Text},
                                     {2, "Notes\xC3\x9C", FieldType::Text},  // "NotesÜ"
                                     {3, "Amount", FieldType::Number},
                                     {4, "Region", FieldType::Text}});
  put_schema(kTenant, s);
  std::vector<core::Record> rows = records(times(3, "ann@example.com"), 2);
  for (auto& r : rows) r.fields.insert_or_assign(4, CellValue("North"));
  publish(3, rows);
  EXPECT_EQ(fields(), (Names{"notes\xC3\xBC", "workemail"}));
  // The cache keeps the names as the schema spells them.
  ASSERT_TRUE(cached());
  // Lower case and the policy are applied to the cached names on each request. Caching the
  // finished answer instead would tie it to the policy in force at the time of the sample.
  EXPECT_EQ(*cached()->fields, (Names{"Notes\xC3\x9C", "WorkEmail"}));

  s.ask = core::AskSettings{};
  // Allow takes a detected name out, and Exclude adds a name even for a number field or for one
  // the schema does not have. Allowing a name that was not detected changes nothing.
  s.ask->field_policy = {{"WORKEMAIL", core::AiFieldPolicy::Allow},  // another spelling of a detected name
                         {"Amount", core::AiFieldPolicy::Exclude},
                         {"Not A Field", core::AiFieldPolicy::Exclude},
                         {"region", core::AiFieldPolicy::Allow}};  // allowing what nothing found
  put_schema(kTenant, s);
  EXPECT_EQ(fields(), (Names{"amount", "not a field", "notes\xC3\xBC"}));
}

TEST_F(PersonalDataTest, APolicyChangeShowsAtOnceWithoutANewSample) {
  core::DatasetSchema s = schema_of({{kContact, "Contact", FieldType::Text}, {2, "Region", FieldType::Text}});
  put_schema(kTenant, s);
  publish(3, records(times(4, "ann@example.com")));
  EXPECT_EQ(fields(), Names{"contact"});
  const int sampled = row_reads({3});
  EXPECT_GT(sampled, 0);
  // This copies the pointer, not the names. The comparison at the end of the test therefore shows
  // that the very same cached set survived, not just an equal one.
  const auto detected = cached().value().fields;

  const std::pair<core::AiFieldPolicies, Names> policies[] = {
      {{{"contact", core::AiFieldPolicy::Allow}}, {}},
      {{{"Contact", core::AiFieldPolicy::Exclude}, {"Region", core::AiFieldPolicy::Exclude}}, {"contact", "region"}},
      {{}, {"contact"}},
  };
  // The settings are made anew in each round so that policies do not add up. The last round has
  // none and must bring back the plain detection.
  for (const auto& [policy, expected] : policies) {
    s.ask = core::AskSettings{};
    s.ask->field_policy = policy;
    put_schema(kTenant, s);
    EXPECT_EQ(fields(), expected);
  }
  EXPECT_EQ(row_reads({3}), sampled) << "a policy change sampled the rows again";
  EXPECT_EQ(cached().value().fields, detected);
}

TEST_F(PersonalDataTest, TheSameVersionSamplesOnceAndACommitSamplesAgain) {
  put_schema(kTenant, schema_of({{kContact, "Contact", FieldType::Text}, {2, "Region", FieldType::Text}}));
  // Three addresses of 6 are exactly half and not enough, so the single address committed below
  // tips the result to 4 of 7.
  publish(3, records(times(3, "ann@example.com") + times(3, "n/a")));
  EXPECT_EQ(fields(), Names{});
  const int first = row_reads({3});
  EXPECT_GT(first, 0);
  const auto entry = cached().value();
  EXPECT_EQ(entry.manifest_version, 3U);

  EXPECT_EQ(fields(), Names{});
  EXPECT_EQ(row_reads({3}), first) << "a request at the same version sampled again";
  EXPECT_EQ(cached().value().fields, entry.fields);

  // One more address through the engine's commit path: 4 of 7, a new version.
  core::Operation op;
  op.operation_id = "op-1";
  op.dataset_id = kDataset;
  op.fields = core::json::Object{{"Contact", CellValue("bob@example.org")}};
  auto receipts = run(commit_dataset(engine, kTenant, kDataset, {op}, std::nullopt, 42, false));
  ASSERT_TRUE(receipts) << receipts.error().to_string();
  const std::uint64_t committed = receipts->at(0).manifest_version.value();
  ASSERT_EQ(committed, 4U);

  EXPECT_EQ(fields(), Names{"contact"});
  // The files of both versions are counted, since the new version may still use the old chunk
  // beside what the commit wrote.
  EXPECT_GT(row_reads({3, 4}), first) << "the new version was not sampled";
  const auto replaced = cached().value();
  EXPECT_EQ(replaced.manifest_version, committed);
  EXPECT_NE(replaced.fields, entry.fields);
}

TEST_F(PersonalDataTest, AnEntryOfAnyOtherVersionIsNotUsedAndANewerOneIsNotReplaced) {
  put_schema(kTenant, schema_of({{kContact, "Contact", FieldType::Text}}));
  publish(5, records(times(2, "ann@example.com")));
  const auto stale = std::make_shared<const Names>(Names{"Stale"});

  // The current version is 5, so the loop tries an entry one version behind and one ahead. In both
  // rounds the answer must come from a fresh sample and not from the stale names.
  for (const std::uint64_t held : {4U, 6U}) {
    SCOPED_TRACE(held);
    engine->personal_data_cache.put({kTenant, kDataset}, {held, stale});
    EXPECT_EQ(fields(), Names{"contact"});
    // An older entry gives way to the sample of the current version; a newer one stays.
    const auto entry = cached().value();
    // For a held version of 4 the entry becomes 5 with the sampled name; for 6 it stays at 6 with
    // the stale one. A slow request on an older version thus cannot push out a newer result.
    EXPECT_EQ(entry.manifest_version, std::max<std::uint64_t>(held, 5));
    EXPECT_EQ(*entry.fields, held > 5 ? Names{"Stale"} : Names{"Contact"});
  }

  // A scan of the version the entry holds replaces it.
  engine->personal_data_cache.put({kTenant, kDataset}, {5, stale});
  // The scan is called directly, because an ordinary request would find the entry at version 5 and
  // use it without sampling.
  auto rescanned = run(scan_personal_fields(engine, ReadScope::for_request(), kTenant, kDataset, 5));
  ASSERT_TRUE(rescanned) << rescanned.error().to_string();
  // Pointers are compared: the set that the scan returns is the one it put into the cache.
  EXPECT_EQ(cached().value().fields, *rescanned);
  EXPECT_EQ(**rescanned, Names{"Contact"});
}

TEST_F(PersonalDataTest, ReadFailuresAreReturnedAndCacheNothing) {
  // Nothing has been stored for the dataset yet, so the request already fails for want of a
  // schema.
  const auto no_schema = try_fields();
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().kind, EngineError::Kind::NotFound);

  put_schema(kTenant, schema_of({{kContact, "Contact", FieldType::Text}}));
  publish(3, records(times(2, "ann@example.com")));
  // A version that was never stored is gone.
  auto gone = run(scan_personal_fields(engine, ReadScope::for_request(), kTenant, kDataset, 9));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, EngineError::Kind::Gone) << gone.error().to_string();
  EXPECT_FALSE(cached().has_value());
}

}  // namespace
}  // namespace tabrix::engine::personal_data_test
