// Committing report versions: the three objects, how each lost race and failure reads, and the
// numbers that unfinished saves left taken, which a commit from the same pointer steps over.
#include "tabrix-engine/reports/reports.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::engine {
namespace {

// Commits, reads and cleans up report versions in the fixture's store and compares the exact bytes
// left there. A commit writes the definition, then the manifest, then the pointer, so the tests
// plant objects at those paths to play dead saves and rivals. The object version of the pointer is
// what a commit hands back as its expectation, so a test must take it before it lets anything move
// the pointer. The commit tests use a two-field manifest of their own, while the read tests write
// the real manifest's JSON by hand.
struct TestManifest {
  std::uint64_t version = 0;
  std::string title;
};
// The order here is the order in the stored text, which the tests compare byte for byte:
// {"version":1,"title":"first"}.
constexpr core::json::FieldForm kTestManifestFields[] = {
    core::json::field<&TestManifest::version>("version"),
    core::json::field<&TestManifest::title>("title"),
};
constexpr core::json::RecordForm kTestManifest{"struct TestManifest", kTestManifestFields};
// Must stay in TestManifest's namespace: the type_identity argument carries the type without a
// value and lets argument-dependent lookup find this overload from generic JSON code.
const core::json::RecordForm& json_form(std::type_identity<TestManifest>) { return kTestManifest; }

core::json::Value definition_named(std::string name) {
  core::json::Object o;
  o.insert("name", core::json::Value(std::move(name)));
  return core::json::Value(std::move(o));
}

class ReportCommitTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // Puts the name in both the manifest's title and the definition, so either stored document shows
  // whose save wrote it. The number returned can be higher than the one asked for, when taken
  // numbers were stepped over.
  std::expected<std::uint64_t, EngineError> commit(std::uint64_t version,
                                                   std::optional<store::ObjectVersion> expected,
                                                   std::string name = "r") {
    TestManifest manifest{version, name};
    auto definition = definition_named(name);
    return run(commit_report_version(store, manifest, definition, 3, 12, expected));
  }
  // Needs a stored pointer: value() throws when the read failed or found nothing.
  store::ObjectVersion pointer_version() {
    return run(store.get_object(report_current_path(3, 12))).value().value().version;
  }
  static constexpr const char* kRaced7 = "version conflict: report 12 version 7 was saved by someone else";
};

// UINT64_MAX has twenty digits, so no version outgrows the padding, and names sort as text in
// number order; without it "10" would come before "9".
TEST(ReportPaths, PadVersionsToTwentyDigits) {
  EXPECT_EQ(report_version_path(3, 12, 7), "u3/reports/12/versions/00000000000000000007.json");
  EXPECT_EQ(report_manifest_path(3, 12, 7), "u3/reports/12/manifests/00000000000000000007.json");
  EXPECT_EQ(report_current_path(3, 12), "u3/reports/12/current");
  EXPECT_EQ(report_version_path(0, 0, UINT64_MAX), "u0/reports/0/versions/18446744073709551615.json");
}

// An expected version of nullopt says that the caller saw no pointer. The pointer text carries no
// "skipped" member when no number was passed over.
TEST_F(ReportCommitTest, FirstVersionWritesDefinitionManifestAndCompactPointer) {
  ASSERT_TRUE(commit(1, std::nullopt, "first"));
  EXPECT_EQ(bytes("u3/reports/12/versions/00000000000000000001.json"), R"({"name":"first"})");
  EXPECT_EQ(bytes("u3/reports/12/manifests/00000000000000000001.json"), R"({"version":1,"title":"first"})");
  EXPECT_EQ(bytes("u3/reports/12/current"), R"({"manifest":1})");

  // The next version moves the pointer under the version it was read with.
  auto second = commit(2, pointer_version());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(bytes("u3/reports/12/current"), R"({"manifest":2})");
}

// No pointer exists in this test, so a taken number ends the commit at once. The definition goes
// first: taken at 7, it stops the commit before a manifest is written; free at 8, it is stored
// before the taken manifest is met.
TEST_F(ReportCommitTest, TakenNumberIsAConflictAndWritesNothingFurther) {
  ASSERT_TRUE(run(store.put_object(report_version_path(3, 12, 7), "{}")));
  auto failed = commit(7, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::VersionConflict);
  EXPECT_EQ(failed.error().to_string(), kRaced7);
  EXPECT_EQ(bytes(report_version_path(3, 12, 7)), "{}");
  EXPECT_EQ(bytes(report_manifest_path(3, 12, 7)), std::nullopt);
  EXPECT_EQ(bytes(report_current_path(3, 12)), std::nullopt);

  // A taken manifest alone is the same race; the definition written before it stays.
  ASSERT_TRUE(run(store.put_object(report_manifest_path(3, 12, 8), "{}")));
  auto at_manifest = commit(8, std::nullopt);
  ASSERT_FALSE(at_manifest);
  EXPECT_EQ(at_manifest.error().to_string(), "version conflict: report 12 version 8 was saved by someone else");
  EXPECT_TRUE(bytes(report_version_path(3, 12, 8)));
  EXPECT_EQ(bytes(report_current_path(3, 12)), std::nullopt);
}

TEST_F(ReportCommitTest, PointerThatMovedOrAppearedIsAConflictAfterBothDocuments) {
  ASSERT_TRUE(commit(1, std::nullopt));
  // Taken before version 2 is committed, which makes it stale for the second case below.
  const auto read_at_one = pointer_version();
  ASSERT_TRUE(commit(2, read_at_one));

  struct Case {
    std::uint64_t version;
    std::optional<store::ObjectVersion> expected;
  };
  // Numbers 7 and 9 are both free, so each commit stores its two documents and loses at the
  // pointer. They differ so that the second case does not run into what the first left behind.
  const Case cases[] = {
      {7, std::nullopt},  // the caller saw no pointer, but one exists now
      {9, read_at_one},   // the pointer moved since the caller read it
  };
  for (const auto& c : cases) {
    auto failed = commit(c.version, c.expected);
    ASSERT_FALSE(failed) << c.version;
    EXPECT_EQ(failed.error().to_string(),
              fmt::format("version conflict: report 12 version {} was saved by someone else", c.version));
    EXPECT_TRUE(bytes(report_version_path(3, 12, c.version))) << c.version;
    EXPECT_TRUE(bytes(report_manifest_path(3, 12, c.version))) << c.version;
  }
  EXPECT_EQ(bytes(report_current_path(3, 12)), R"({"manifest":2})");
}

TEST_F(ReportCommitTest, NumbersThatUnfinishedSavesTookAreSteppedOverWhileThePointerStays) {
  // Report 12 stands at version 2; what dead saves left from there on is listed per number.
  enum class Left { Nothing, Definition, Manifest, Both };
  struct Case {
    const char* label;
    std::vector<Left> left;  // at 3, 4, ...
    bool pointer_moves;      // another save moves the pointer to 3 before ours
    std::optional<std::uint64_t> committed;
  };
  // With this many numbers taken from 3 on, the commit must still succeed at 3 +
  // kReportVersionTries: running through the tries is not a failure.
  const std::vector<Left> as_many_as_tries(kReportVersionTries, Left::Both);
  const std::vector<Left> twenty(20, Left::Both);
  // A commit goes past the highest taken number, not to the first free one: with 3 and 6 taken and
  // 4 and 5 free, it lands on 7. Taking 4 would leave a dead save's 6 ahead of the pointer, in the
  // way of a later save. The last case has the same objects as a dead save would leave, and the
  // moved pointer alone makes it a conflict.
  const Case cases[] = {
      {"nothing in the way", {}, false, 3},
      {"a definition alone", {Left::Definition}, false, 4},
      {"a manifest alone", {Left::Manifest}, false, 4},
      {"two whole versions", {Left::Both, Left::Both}, false, 5},
      {"numbers free between taken ones", {Left::Both, Left::Nothing, Left::Nothing, Left::Definition}, false, 7},
      {"as many as a commit tries numbers", as_many_as_tries, false, 3 + kReportVersionTries},
      {"twenty", twenty, false, 23},
      {"a rival's version, the pointer on it", {Left::Both}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one store, so each clears the report and builds versions 1 and 2 again.
    ASSERT_TRUE(run(store.delete_prefix(std::string("u3/reports/12"))));
    ASSERT_TRUE(commit(1, std::nullopt));
    ASSERT_TRUE(commit(2, pointer_version()));
    // Read before the rival's move below, so that in that case our commit holds an outdated
    // expectation.
    const store::ObjectVersion at_two = pointer_version();
    std::map<std::string, std::string> before;  // every object in the way, as it was
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      // The first entry of left stands for number 3, the one the commit asks for first. The
      // planted texts differ from anything our save writes, so an overwrite would show.
      const std::uint64_t n = 3 + i;
      if (c.left[i] == Left::Definition || c.left[i] == Left::Both)
        before[report_version_path(3, 12, n)] = fmt::format(R"({{"dead":{}}})", n);
      if (c.left[i] == Left::Manifest || c.left[i] == Left::Both)
        before[report_manifest_path(3, 12, n)] = fmt::format(R"({{"version":{}}})", n);
    }
    for (const auto& [path, text] : before) ASSERT_TRUE(run(store.put_object(path, text)));
    if (c.pointer_moves) {
      // Writing the pointer afresh gives it a new object version, so at_two no longer matches.
      ASSERT_TRUE(run(store.put_object(report_current_path(3, 12), R"({"manifest":3})")));
    }
    const std::string pointer_before = bytes(report_current_path(3, 12)).value();

    auto committed = commit(3, at_two, "ours");
    for (const auto& [path, text] : before) EXPECT_EQ(bytes(path), text) << path;  // nothing written over
    if (!c.committed) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind, EngineError::Kind::VersionConflict);
      EXPECT_EQ(committed.error().to_string(), "version conflict: report 12 version 3 was saved by someone else");
      EXPECT_EQ(bytes(report_current_path(3, 12)), pointer_before);
      // One past the planted versions, here number 4: a lost race must not go on to try the next
      // number.
      EXPECT_EQ(bytes(report_version_path(3, 12, 3 + c.left.size())), std::nullopt);
      continue;
    }
    ASSERT_TRUE(committed) << committed.error().to_string();
    const std::uint64_t n = *c.committed;
    EXPECT_EQ(*committed, n);
    // The numbers stepped over were never current: the pointer names them as skipped.
    std::vector<std::uint64_t> skipped;
    // Each number from 3 up to the committed one counts as skipped, the free ones too: a commit at
    // 5 gives {"manifest":5,"skipped":[3,4]}, and one at 7 gives [3,4,5,6].
    for (std::uint64_t passed = 3; passed < n; ++passed) skipped.push_back(passed);
    EXPECT_EQ(bytes(report_current_path(3, 12)),
              skipped.empty() ? fmt::format(R"({{"manifest":{}}})", n)
                              : fmt::format(R"({{"manifest":{},"skipped":[{}]}})", n, fmt::join(skipped, ",")));
    // The manifest was handed over with version 3, so the commit has to put the final number into
    // it before storing it.
    EXPECT_EQ(bytes(report_manifest_path(3, 12, n)), fmt::format(R"({{"version":{},"title":"ours"}})", n));
    EXPECT_EQ(bytes(report_version_path(3, 12, n)), R"({"name":"ours"})");
    // The history is the three saves, whatever the dead ones left.
    auto pointer = run(read_report_pointer(store, 3, 12));
    ASSERT_TRUE(pointer && *pointer);
    std::vector<std::uint64_t> history;
    // Starts at 0 and ends one past the pointer, to show that neither end counts as reached.
    for (std::uint64_t number = 0; number <= n + 1; ++number)
      if ((*pointer)->reached(number)) history.push_back(number);
    EXPECT_EQ(history, (std::vector<std::uint64_t>{1, 2, n}));
  }
}

TEST_F(ReportCommitTest, LeftoversGoBelowThePointerAtOnceAndAboveItOnlyOnceOldWhileEveryVersionStays) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(commit(1, std::nullopt));
  ASSERT_TRUE(commit(2, pointer_version()));
  // Plants one or both documents of a number without touching the pointer. The ASSERTs compile
  // because the lambda returns void, and a failing one leaves the lambda, not the test.
  const auto leave = [&](std::uint64_t report, std::uint64_t n, bool definition, bool manifest) {
    if (definition) {
      ASSERT_TRUE(run(store.put_object(report_version_path(3, report, n), "{}")));
    }
    if (manifest) {
      ASSERT_TRUE(run(store.put_object(report_manifest_path(3, report, n), "{}")));
    }
  };
  leave(12, 3, true, true);
  leave(12, 4, true, false);
  leave(12, 5, false, true);
  // The pointer now stands at 6 and names 3, 4 and 5 as skipped, which settles that they were
  // never saved versions.
  ASSERT_EQ(commit(3, pointer_version()), 6u);  // steps over 3 to 5
  leave(12, 7, true, true);                    // above the pointer: maybe a save on its way
  leave(12, 9, true, false);
  // Its name is not a version number, so it must be neither listed as a version nor removed, even
  // though it lies in the versions folder.
  ASSERT_TRUE(run(store.put_object("u3/reports/12/versions/notes.json", "{}")));
  leave(13, 1, true, true);  // a first save that has not written its pointer
  const std::string pointer_before = bytes(report_current_path(3, 12)).value();

  // A number is listed when either of its documents exists: 9 has a definition alone and still
  // shows up.
  const auto stored = [&] {
    const auto listed = run(list_report_version_objects(store, 3, 12)).value();
    std::vector<std::uint64_t> numbers;
    for (const auto& [number, objects] : listed) numbers.push_back(number);
    return numbers;
  };
  // Taken after all the objects were written, so at this time they are far younger than the hour
  // that numbers above the pointer are given.
  const auto now = std::chrono::system_clock::now();
  // Counts numbers, not objects: 3, 4 and 5 go although they hold four objects between them. 7 and
  // 9 lie above the pointer and are too young to go.
  EXPECT_EQ(run(remove_report_leftovers(store, 3, now, 1h)), 3u);
  EXPECT_EQ(stored(), (std::vector<std::uint64_t>{1, 2, 6, 7, 9}));
  EXPECT_EQ(run(remove_report_leftovers(store, 3, now, 1h)), 0u);
  // Two hours on, 7 and 9 are past the one-hour limit and go as well. Report 13 is just as old but
  // has no pointer, and its documents must stay.
  EXPECT_EQ(run(remove_report_leftovers(store, 3, now + 2h, 1h)), 2u);
  EXPECT_EQ(stored(), (std::vector<std::uint64_t>{1, 2, 6}));
  for (const std::uint64_t n : {1, 2, 6}) {
    EXPECT_TRUE(bytes(report_version_path(3, 12, n))) << n;
    EXPECT_TRUE(bytes(report_manifest_path(3, 12, n))) << n;
  }
  EXPECT_TRUE(bytes("u3/reports/12/versions/notes.json"));
  EXPECT_TRUE(bytes(report_version_path(3, 13, 1)));
  EXPECT_TRUE(bytes(report_manifest_path(3, 13, 1)));
  // The cleanup leaves the pointer as it was, skipped numbers included, so the history reads the
  // same before and after.
  EXPECT_EQ(bytes(report_current_path(3, 12)), pointer_before);

  // The next save takes the number right after the pointer's again.
  EXPECT_EQ(commit(7, pointer_version()), 7u);
}

TEST_F(ReportCommitTest, AFirstVersionOrAnUnreadablePointerNeverStepsOver) {
  // Without a pointer there is no saved version to tell a dead save from a rival by.
  ASSERT_TRUE(run(store.put_object(report_version_path(3, 12, 1), "{}")));
  auto first = commit(1, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "version conflict: report 12 version 1 was saved by someone else");
  EXPECT_EQ(bytes(report_version_path(3, 12, 2)), std::nullopt);

  // A pointer that cannot be read again is the store's failure, not a race.
  ASSERT_TRUE(run(store.put_object(report_current_path(3, 12), R"({"manifest":1})")));
  // Must be read while the pointer is still whole; the damage comes two steps later.
  const store::ObjectVersion at_one = pointer_version();
  // The taken number is what sends the commit back to the pointer, to tell a dead save from a
  // rival.
  ASSERT_TRUE(run(store.put_object(report_version_path(3, 12, 2), "{}")));
  ASSERT_TRUE(run(store.put_object(report_current_path(3, 12), "damaged")));
  auto unreadable = commit(2, at_one);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("store: corrupt json at u3/reports/12/current: "))
      << unreadable.error().to_string();
  // Without a readable pointer the commit must not go on to number 3.
  EXPECT_EQ(bytes(report_version_path(3, 12, 3)), std::nullopt);
}

TEST_F(ReportCommitTest, OtherStoreFailuresPassThroughAtEachStep) {
  // The budget is the number of writes let through: 0 fails the definition, 1 the manifest and 2
  // the pointer. Each round commits another number, 20 to 22, so the documents stored by an
  // earlier round are not in the way.
  for (std::uint64_t budget = 0; budget < 3; ++budget) {
    faults->set_write_budget(budget);
    auto failed = commit(20 + budget, std::nullopt);
    ASSERT_FALSE(failed) << budget;
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
    ASSERT_TRUE(failed.error().store);
    EXPECT_EQ(failed.error().to_string(), "store: " + failed.error().store->to_string());
    EXPECT_NE(failed.error().to_string().find("injected fault on write to"), std::string::npos)
        << failed.error().to_string();
    faults->set_write_budget(std::nullopt);
  }
}

class ReportReadTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(run(store.put_object(path, text))); }
  // Writes the manifest in its full stored form for tenant 2, report 5. Leaving out the definition
  // gives a manifest that names a missing document, and the definition is an array to show that it
  // need not be an object.
  void put_version(std::uint64_t version, bool deleted, bool with_definition = true) {
    put(report_manifest_path(2, 5, version),
        fmt::format(R"({{"version":{},"reportId":5,"name":"Sales","datasetIds":[7],"savedBy":1,)"
                    R"("savedAt":"2026-01-02T10:00:00Z","deleted":{}}})",
                    version, deleted));
    if (with_definition) put(report_version_path(2, 5, version), R"(["any",1])");
  }
  // For loads that must fail: error() may not be called on a result that holds a value.
  std::string current_error() { return run(load_current_report(store, 2, 5)).error().to_string(); }
};

// Builds the report one object at a time, and each missing piece has its own answer: no pointer,
// then no manifest, then no definition. A missing pointer is an empty value from
// read_report_pointer, and the load turns it into "not found".
TEST_F(ReportReadTest, CurrentVersionFollowsThePointer) {
  EXPECT_EQ(run(read_report_pointer(store, 2, 5)).value(), std::nullopt);
  EXPECT_EQ(current_error(), "not found: report 5");
  // The unknown member must not keep the pointer from being read.
  put(report_current_path(2, 5), R"({"manifest":4,"other":1})");
  EXPECT_EQ(current_error(), "not found: report 5 version 4");
  put_version(4, false, false);
  EXPECT_EQ(current_error(), "corrupt: report 5 manifest 4 names a missing definition");
  put_version(4, false);
  auto current = run(load_current_report(store, 2, 5));
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->manifest.dataset_ids, std::vector<std::uint64_t>{7});
  EXPECT_EQ(core::json::write_json_text(current->definition), R"(["any",1])");
  EXPECT_EQ(core::json::write_json_text(current->manifest),
            R"({"version":4,"reportId":5,"name":"Sales","datasetIds":[7],"savedBy":1,)"
            R"("savedAt":"2026-01-02T10:00:00Z","deleted":false})");
}

// Deletion is a mark in the manifest that the pointer names. Loading the current version turns it
// into "not found", while loading by number returns the manifest with the mark still set.
TEST_F(ReportReadTest, DeletedReportIsNotFoundButItsVersionsStayReadable) {
  put(report_current_path(2, 5), R"({"manifest":6})");
  put_version(6, true);
  EXPECT_EQ(current_error(), "not found: report 5");
  EXPECT_TRUE(run(load_report_at_version(store, 2, 5, 6)).value().manifest.deleted);
}

TEST_F(ReportReadTest, AnyStoredVersionReadsWhateverThePointerNames) {
  // Whitespace after the JSON value is accepted; any other trailing text is refused, as the " x"
  // in the next test shows.
  put(report_current_path(2, 5), "{\"manifest\":6} \r\n\t");
  put_version(3, false);
  // Replaces the definition that put_version wrote, so that version 3 can be told from version 6
  // by its content.
  put(report_version_path(2, 5, 3), R"({"old":true})");
  put_version(6, false);
  EXPECT_EQ(run(load_current_report(store, 2, 5)).value().manifest.version, 6u);
  auto old = run(load_report_at_version(store, 2, 5, 3));
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(old->manifest.version, 3u);
  EXPECT_EQ(core::json::write_json_text(old->definition), R"({"old":true})");
  EXPECT_EQ(run(load_report_at_version(store, 2, 5, 9)).error().to_string(), "not found: report 5 version 9");
}

TEST_F(ReportReadTest, UnreadableDocumentsNameTheirPath) {
  put(report_current_path(2, 5), R"({"manifest":6} x)");
  EXPECT_TRUE(current_error().starts_with("store: corrupt json at u2/reports/5/current: trailing characters"))
      << current_error();
  put(report_current_path(2, 5), R"({"manifest":6})");
  put_version(6, false);
  // Overwrites the good definition, leaving pointer and manifest readable, so the error has to
  // name the definition's path.
  put(report_version_path(2, 5, 6), "not json");
  EXPECT_TRUE(current_error().starts_with("store: corrupt json at u2/reports/5/versions/00000000000000000006.json: "));
}

// Each document of the current version is read in turn, and each absence or damage is its own
// answer; literal paths, so that the padding of a two-digit version is what is read.
TEST_F(ReportReadTest, EachDocumentOfTheCurrentVersionRefusesInItsOwnWords) {
  const std::string manifest10 = "u2/reports/5/manifests/00000000000000000010.json";
  const std::string definition10 = "u2/reports/5/versions/00000000000000000010.json";
  // Deliberately left open after the comma: a case adds the deleted member and the closing brace,
  // and the case with an unreadable manifest stores it as it is.
  const std::string manifest_text =
      R"({"version":10,"reportId":5,"name":"Sales","datasetIds":[],"savedBy":1,"savedAt":"2026-01-02T10:00:00Z",)";
  struct Case {
    const char* label;
    std::map<std::string, std::string> documents;
    std::string error;  // its start, for the store's decoding errors
  };
  const std::vector<Case> cases = {
      {"versions stored but no pointer",
       {{manifest10, manifest_text + R"("deleted":false})"}, {definition10, "{}"}},
       "not found: report 5"},
      {"a pointer past the stored versions",
       {{"u2/reports/5/current", R"({"manifest":11})"}, {manifest10, manifest_text + R"("deleted":false})"},
        {definition10, "{}"}},
       "not found: report 5 version 11"},
      {"version 10 without its definition",
       {{"u2/reports/5/current", R"({"manifest":10})"}, {manifest10, manifest_text + R"("deleted":false})"}},
       "corrupt: report 5 manifest 10 names a missing definition"},
      // The definition is read before the mark is looked at.
      {"a deleted version without its definition",
       {{"u2/reports/5/current", R"({"manifest":10})"}, {manifest10, manifest_text + R"("deleted":true})"}},
       "corrupt: report 5 manifest 10 names a missing definition"},
      {"a pointer of another shape",
       {{"u2/reports/5/current", R"({"manifest":"10"})"}},
       "store: corrupt json at u2/reports/5/current: "},
      {"a manifest that does not read",
       {{"u2/reports/5/current", R"({"manifest":10})"}, {manifest10, manifest_text}, {definition10, "{}"}},
       "store: corrupt json at " + manifest10 + ": "},
      {"version 10 whole",
       {{"u2/reports/5/current", R"({"manifest":10})"}, {manifest10, manifest_text + R"("deleted":false})"},
        {definition10, "[10]"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Documents of the previous case would otherwise fill the gaps that this one is about.
    ASSERT_TRUE(run(store.delete_prefix("u2/reports/5")));
    for (const auto& [path, text] : c.documents) put(path, text);
    auto current = run(load_current_report(store, 2, 5));
    if (c.error.empty()) {
      ASSERT_TRUE(current) << current.error().to_string();
      EXPECT_EQ(current->manifest.version, 10u);
      EXPECT_EQ(core::json::write_json_text(current->definition), "[10]");
      continue;
    }
    ASSERT_FALSE(current);
    EXPECT_TRUE(current.error().to_string().starts_with(c.error)) << current.error().to_string();
    // An expected text ending in ": " is followed by the parser's own detail, so its start is all
    // that is checked; the others must match in full.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(current.error().to_string(), c.error);
    }
  }
}

// A save that moves the pointer after it was read does not disturb the read: the version the
// pointer named is complete in the store and is the answer.
TEST_F(ReportReadTest, APointerMovedAfterItsReadGivesTheVersionItNamed) {
  put(report_current_path(2, 5), R"({"manifest":6})");
  put_version(6, false);
  racing->watched = report_current_path(2, 5);
  // One race: the hook runs after the first read of the pointer and not after the later one by
  // current_error().
  racing->races = 1;
  // Plays a whole later save between the load's read of the pointer and its read of the documents,
  // writing straight to the inner store. Version 7 is marked deleted, so a load that followed the
  // pointer a second time would answer "not found" instead of version 6.
  racing->after_read = [this](store::ObjectStore& inner) {
    const auto put_inner = [&](const std::string& path, const std::string& text) {
      ASSERT_TRUE(inner.put(store::ObjectPath::from_text(path), text, store::PutMode::overwrite()));
    };
    put_inner(report_manifest_path(2, 5, 7),
              R"({"version":7,"reportId":5,"name":"Later","datasetIds":[],"savedBy":1,)"
              R"("savedAt":"2026-01-02T11:00:00Z","deleted":true})");
    put_inner(report_version_path(2, 5, 7), R"({"later":true})");
    put_inner(report_current_path(2, 5), R"({"manifest":7})");
  };
  auto current = run(load_current_report(store, 2, 5));
  ASSERT_TRUE(current) << current.error().to_string();
  // Shows that the hook did run; without this check the test would also pass if nothing had raced
  // the load.
  EXPECT_EQ(racing->races, 0);
  EXPECT_EQ(current->manifest.version, 6u);
  EXPECT_EQ(core::json::write_json_text(current->definition), R"(["any",1])");
  EXPECT_EQ(current_error(), "not found: report 5");  // read again: the deletion that moved it
}

}  // namespace
}  // namespace tabrix::engine
