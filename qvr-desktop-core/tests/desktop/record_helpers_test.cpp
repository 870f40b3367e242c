/*
 * Checks small helpers that word refresh results, decide whether a text or action is approved,
 * keep the list of pending actions, build errors, encode text and order file names. Most tests run
 * a table of cases through one loop, and builder functions fill in the fields that a case does not
 * care about. Results are mostly compared as whole values, so a field that changes unexpectedly
 * fails a test too. The records are built in memory; only the folder listing and the Python
 * cross-check go outside the process.
 */
#include "approvals/approval_records.hpp"
#include "approvals/text_check.hpp"
#include "desktop/folder_listing.hpp"
#include "desktop/window_address.hpp"
#include "qvr-desktop-core/refresh/read_outcome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace {

namespace core = tabrix::core;
using connect::CmdError;
using core::ReloadMode;

// The three trailing optional fields stay empty. Since errors are compared whole, a helper that
// filled one of them would fail the comparison.
CmdError record_helpers_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// The row count 4711 is never overridden, so the tests can see it pass unchanged into the outcome.
// The removed and added counts are only starting values for the incremental cases.
connect::ImportSummary record_helpers_import(ReloadMode mode) {
  connect::ImportSummary s;
  s.rows = 4711;
  s.removed = 3;
  s.added = 1250;
  s.mode = mode;
  return s;
}

// The removed and added counts appear even when they are zero, while deleted rows and repeated
// keys are mentioned only when there are some. Counts are grouped in thousands, so 1250 becomes
// `1,250`.
TEST(RecordHelpers, SummaryOfAnIncrementalReadNamesItsWindowsAndCounts) {
  const struct {
    // A start alone gives `from X`, and a start with an end gives `X to Y`. A trailing `T00:00:00`
    // is dropped, so `2024-02-01T00:00:00` shows as the bare date while `2024-02-01T08:00:00`
    // stays whole.
    std::optional<std::string> from;
    std::optional<std::string> to;
    // Shortened to 16 bytes with each `T` turned into a space: `2024-03-05T10:15:30Z` becomes
    // `2024-03-05 10:15`. A shorter value such as `2024-03-05T10` is left as it is, `T` included.
    // So is one where the cut would split a character: after the 15 bytes of `2024-03-05T10:1`, a
    // two-byte character fills bytes 16 and 17.
    std::optional<std::string> since;
    std::uint64_t removed, added, deleted, duplicates;
    const char* summary;
  } cases[] = {
      {"2024-01-01T00:00:00", std::nullopt, std::nullopt, 3, 1250, 0, 0,
       "Refreshed: reloaded from 2024-01-01: 3 removed, 1,250 added"},
      {"2024-01-01T00:00:00", "2024-02-01T08:00:00", "2024-03-05T10:15:30Z", 3, 1250, 2, 1,
       "Refreshed: reloaded 2024-01-01 to 2024-02-01T08:00:00, changes since 2024-03-05 10:15: 3 removed, 1,250 "
       "added, 2 deleted, 1 with a repeated key"},
      {std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0, "Refreshed: reloaded part of the data: 0 removed, 0 added"},
      {std::nullopt, std::nullopt, "2024-03-05T10", 0, 0, 0, 0,
       "Refreshed: reloaded changes since 2024-03-05T10: 0 removed, 0 added"},
      // An end without a start says nothing of the window.
      {std::nullopt, "2024-02-01T00:00:00", std::nullopt, 0, 7, 0, 0,
       "Refreshed: reloaded part of the data: 0 removed, 7 added"},
      {"2024-01-01", "2024-02-01T00:00:00", std::nullopt, 1000000, 0, 1, 0,
       "Refreshed: reloaded 2024-01-01 to 2024-02-01: 1,000,000 removed, 0 added, 1 deleted"},
      // Only a final midnight goes.
      {"2024-01-01T00:00:00.000", std::nullopt, std::nullopt, 0, 0, 0, 12345,
       "Refreshed: reloaded from 2024-01-01T00:00:00.000: 0 removed, 0 added, 12,345 with a repeated key"},
      // Cut to the minute: exactly 16 bytes, or a 17th byte that starts a character.
      {std::nullopt, std::nullopt, "2024-03-05T10:15", 0, 0, 0, 0,
       "Refreshed: reloaded changes since 2024-03-05 10:15: 0 removed, 0 added"},
      {std::nullopt, std::nullopt, "2024-03-05T10:1\xC3\xA9", 0, 0, 0, 0,
       "Refreshed: reloaded changes since 2024-03-05T10:1\xC3\xA9: 0 removed, 0 added"},
      {std::nullopt, std::nullopt, "T024-03-05T10:15\xC3\xA9", 0, 0, 0, 0,
       "Refreshed: reloaded changes since  024-03-05 10:15: 0 removed, 0 added"},
      {std::nullopt, std::nullopt, "", 0, 0, 0, 0, "Refreshed: reloaded changes since : 0 removed, 0 added"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh summary, so no window or count carries over from the case
    // before.
    connect::ImportSummary s = record_helpers_import(ReloadMode::Incremental);
    s.window_from = c.from;
    s.window_to = c.to;
    s.since = c.since;
    s.removed = c.removed;
    s.added = c.added;
    s.deleted = c.deleted;
    s.duplicate_keys = c.duplicates;
    // The expected outcome repeats the removed count as a number beside the sentence, so callers
    // need not parse the text.
    EXPECT_EQ(describe_read_outcome(s, "Refreshed", true),
              (RefreshReadOutcome{c.summary, 4711, c.removed, ReloadMode::Incremental}));
  }
}

// A replace adds `: every row read again` only when the incremental rule flag is set; without it
// the prefix stands alone. A snapshot adds its wording whether the flag is set or not.
TEST(RecordHelpers, SummaryOfAReplaceOrSnapshotIsThePrefixWithItsWording) {
  const struct {
    ReloadMode mode;
    bool incremental_rule;
    const char* prefix;
    const char* summary;
  } cases[] = {
      {ReloadMode::Replace, false, "Refreshed", "Refreshed"},
      {ReloadMode::Replace, true, "Reloaded everything", "Reloaded everything: every row read again"},
      {ReloadMode::Snapshot, false, "Refreshed", "Refreshed as the next snapshot"},
      {ReloadMode::Snapshot, true, "Refreshed on its schedule", "Refreshed on its schedule as the next snapshot"},
  };
  for (const auto& c : cases) {
    // Windows and counts belong to incremental reads only.
    connect::ImportSummary s = record_helpers_import(c.mode);
    s.window_from = "2024-01-01T00:00:00";
    s.since = "2024-03-05T10:15:30Z";
    s.deleted = 2;
    // The removed count of 3 still reaches the outcome, even though the sentence does not mention
    // it.
    EXPECT_EQ(describe_read_outcome(s, c.prefix, c.incremental_rule), (RefreshReadOutcome{c.summary, 4711, 3, c.mode}));
  }
}

// Kind and statement are the same for each text, so a case differs only in id, name, hash and
// review state, the values on which the lookup turns.
connect::LocalText record_helpers_text(std::uint64_t id, std::string name, std::string hash, std::string state) {
  connect::LocalText t;
  t.id = id;
  t.name = std::move(name);
  t.kind = "read";
  t.text = "select 1";
  t.text_hash = std::move(hash);
  t.review_state = std::move(state);
  return t;
}

// Three things must hold: the first text with the id is the one judged, its state is not
// `pendingReview`, and some approval carries both its id and its exact hash. The state `approved`
// is not enough: a text whose hash is now `h2` is refused when only `h1` was approved.
TEST(RecordHelpers, FindApprovedTextNeedsAnApprovalOfTheCurrentHash) {
  // Begins with the quote that closes the text's name, so each case puts its own name in front.
  const std::string waits = "' waits for approval on this computer: open the connection and approve it.";
  const struct {
    const char* what;
    std::vector<connect::LocalText> texts;
    std::vector<connect::ApprovedText> approvals;
    // The case with the largest 64-bit id checks that the number is printed unsigned and in full.
    // An approval exists for that id, yet the answer is `textNotFound`, because an approval cannot
    // stand in for a missing text.
    std::uint64_t id;
    // Each case fills exactly one of `found` and `error`; the loop relies on this when it
    // dereferences `error` for a case without `found`.
    std::optional<std::size_t> found;  // index into texts
    std::optional<CmdError> error;
  } cases[] = {
      {"approved", {record_helpers_text(1, "A", "h1", "approved")}, {{1, "h1", std::nullopt}}, 1, 0, std::nullopt},
      {"clear", {record_helpers_text(1, "A", "h1", "clear")}, {{1, "h1", std::nullopt}}, 1, 0, std::nullopt},
      {"changed after the approval",
       {record_helpers_text(1, "A", "h2", "approved")},
       {{1, "h1", std::nullopt}},
       1,
       std::nullopt,
       record_helpers_error("textPendingReview", "The query text 'A" + waits)},
      {"waits for review despite an approval",
       {record_helpers_text(1, "Sales by month", "h1", "pendingReview")},
       {{1, "h1", std::nullopt}},
       1,
       std::nullopt,
       record_helpers_error("textPendingReview", "The query text 'Sales by month" + waits)},
      {"approval of another id",
       {record_helpers_text(1, "A", "h1", "approved")},
       {{2, "h1", std::nullopt}},
       1,
       std::nullopt,
       record_helpers_error("textPendingReview", "The query text 'A" + waits)},
      {"hash differs in case", {record_helpers_text(1, "A", "AB", "approved")}, {{1, "ab", std::nullopt}}, 1,
       std::nullopt, record_helpers_error("textPendingReview", "The query text 'A" + waits)},
      {"the later of several approvals",
       {record_helpers_text(1, "A", "h2", "approved")},
       {{1, "h1", std::nullopt}, {1, "h2", std::nullopt}},
       1,
       0,
       std::nullopt},
      {"the first text of the id",
       {record_helpers_text(5, "First", "h1", "pendingReview"), record_helpers_text(5, "Second", "h1", "approved")},
       {{5, "h1", std::nullopt}},
       5,
       std::nullopt,
       record_helpers_error("textPendingReview", "The query text 'First" + waits)},
      {"no such text",
       {record_helpers_text(1, "A", "h1", "approved")},
       {{18446744073709551615u, "h1", std::nullopt}},
       18446744073709551615u,
       std::nullopt,
       record_helpers_error("textNotFound", "This connection has no query text 18446744073709551615.")},
      {"no texts", {}, {}, 0, std::nullopt, record_helpers_error("textNotFound", "This connection has no query text 0.")},
  };
  for (const auto& c : cases) {
    connect::ConnectionWriteback state;
    state.texts = c.texts;
    state.approved_texts = c.approvals;
    // The copy shows that the lookup leaves the connection's state as it was, on success and on
    // refusal alike.
    const connect::ConnectionWriteback before = state;
    const auto got = find_approved_text(state, c.id);
    if (c.found) {
      ASSERT_TRUE(got) << c.what;
      // The whole text is compared, not just its id, so a match on the wrong entry is noticed when
      // two texts share an id.
      EXPECT_EQ(*got, c.texts[*c.found]) << c.what;
    } else {
      // An `ASSERT` ends the test here, which keeps the next line from asking a successful result
      // for its error.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    }
    EXPECT_EQ(state, before) << c.what;
  }
}

// Id and hash must match within one approval. `a1` with `h2` is refused although both values occur
// in the list, because they belong to different records. Case and a trailing space count as
// differences.
TEST(RecordHelpers, AnActionIsApprovedOnlyForItsExactIdAndHash) {
  connect::ConnectionWriteback state;
  // With no approvals at all, the answer is no.
  EXPECT_FALSE(is_action_approved(state, "a1", "h1"));
  state.approved_actions = {{"a1", "h1", "update table t", std::nullopt}, {"a2", "h2", "", std::nullopt}};
  const struct {
    const char* id;
    const char* hash;
    bool approved;
  } cases[] = {
      {"a1", "h1", true}, {"a2", "h2", true}, {"a1", "h2", false}, {"a2", "h1", false},
      {"A1", "h1", false}, {"a1", "H1", false}, {"a1", "h1 ", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_action_approved(state, c.id, c.hash), c.approved) << c.id << " " << c.hash;
}

// Both sighting times start equal, so a test can tell which of them an update carried over. The
// result of `from_unix_seconds` is dereferenced unchecked, so `seen` must be a time it can
// represent.
connect::PendingAction record_helpers_pending(std::string id, std::string hash, std::string summary, std::int64_t seen) {
  connect::PendingAction p;
  p.action_id = std::move(id);
  p.action_hash = std::move(hash);
  p.summary = std::move(summary);
  p.statement = "UPDATE t SET a = @v0 WHERE id = @v1";
  p.parameters = {"@v0 \u2190 new a"};
  p.owner = 12;
  p.dataset_id = 7;
  p.first_seen_at = *core::UtcDateTime::from_unix_seconds(seen);
  p.last_seen_at = *core::UtcDateTime::from_unix_seconds(seen);
  return p;
}

// The entry is found by action id, keeps its place in the list and is replaced by the new record.
// Only the first sighting may survive from the old entry, and only if the hash is equal.
TEST(RecordHelpers, UpsertPendingActionKeepsTheFirstSightingOnlyForTheSameHash) {
  const auto a = record_helpers_pending("a", "h1", "update table orders", 100);
  const auto b = record_helpers_pending("b", "h1", "insert table orders", 200);
  const auto a_again = record_helpers_pending("a", "h9", "delete table orders", 300);

  {  // The same action seen again: only the first sighting stays.
    connect::ConnectionWriteback state;
    // The third entry has the same id as the first but another hash. It must stay untouched, so
    // the update stops at the first entry with the id.
    state.pending_actions = {a, b, a_again};
    auto seen = record_helpers_pending("a", "h1", "update table orders2", 900);
    upsert_pending_action(state, seen);
    // The expected entry is the new record with the old first sighting: first seen at 100, last
    // seen at 900, and the new summary `update table orders2`.
    seen.first_seen_at = a.first_seen_at;
    EXPECT_EQ(state.pending_actions, (std::vector{seen, b, a_again}));
  }
  {  // A changed action is a new sighting.
    connect::ConnectionWriteback state;
    state.pending_actions = {b, a};
    // The hash goes from `h1` to `h2`, so the first sighting is 900 rather than the stored 100.
    // The entry still stays in second place, behind `b`.
    const auto changed = record_helpers_pending("a", "h2", "update table orders", 900);
    upsert_pending_action(state, changed);
    EXPECT_EQ(state.pending_actions, (std::vector{b, changed}));
  }
  {  // Hashes are compared exactly.
    connect::ConnectionWriteback state;
    state.pending_actions = {a};
    // `H1` differs from `h1` only in case, yet it restarts the first sighting at 900.
    const auto upper = record_helpers_pending("a", "H1", "update table orders", 900);
    upsert_pending_action(state, upper);
    EXPECT_EQ(state.pending_actions, (std::vector{upper}));
  }
  {  // An action not yet pending goes last.
    connect::ConnectionWriteback state;
    state.pending_actions = {a};
    upsert_pending_action(state, b);
    EXPECT_EQ(state.pending_actions, (std::vector{a, b}));
    connect::ConnectionWriteback empty;
    upsert_pending_action(empty, a);
    EXPECT_EQ(empty.pending_actions, (std::vector{a}));
  }
}

// One finding with the exact severity `review` is enough, wherever it stands in the list. Even
// `refuse` does not count, nor does a variant in case, with a suffix or with a leading space.
TEST(RecordHelpers, OnlyTheSeverityReviewCounts) {
  const auto finding = [](std::string severity) { return connect::Finding{"p1", std::move(severity), 3, "x"}; };
  EXPECT_FALSE(has_review_finding({}));
  EXPECT_TRUE(has_review_finding(std::vector{finding("warn"), finding("review")}));
  EXPECT_FALSE(has_review_finding(std::vector{finding("warn"), finding("refuse")}));
  EXPECT_FALSE(has_review_finding(std::vector{finding("Review"), finding("reviews"), finding(" review")}));
}

// The helper takes either a plain message or a connector error. Of the connector error only the
// message survives: its kind, the `42` and the detail are dropped, and the code is `invalidText`
// in both cases.
TEST(RecordHelpers, InvalidTextErrorCarriesTheFailuresOwnMessage) {
  EXPECT_EQ(invalid_text_error(std::string("'@x' needs a binding.")),
            record_helpers_error("invalidText", "'@x' needs a binding."));
  const connect::ConnectorError failure{connect::ConnectorErrorKind::invalidInput, "A binding names no column.", "42",
                                        std::nullopt, "detail"};
  EXPECT_EQ(invalid_text_error(failure), record_helpers_error("invalidText", "A binding names no column."));
}

// Letters, digits and `-._~` stay; other bytes become `%` and two upper-case hex digits. Encoding
// works byte by byte, so a two-byte UTF-8 character gives two groups, `%C3%A9`. The slash is
// encoded too, so a whole path fits into one URL component.
TEST(RecordHelpers, PercentEncodeTextKeepsOnlyTheUnreservedBytes) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"C:\\Reports\\Q1 sales.qvrr", "C%3A%5CReports%5CQ1%20sales.qvrr"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"a-b.c_d~e/f?g#h&i=j%", "a-b.c_d~e%2Ff%3Fg%23h%26i%3Dj%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_text(c.text), c.encoded) << c.text;
  std::vector<std::string> lines;
  // The texts travel to Python as hex, one per line, so that backslashes and non-ASCII bytes
  // arrive unchanged.
  for (const auto& c : cases) lines.push_back(core::test::hex_line(c.text));
  // The table has already been checked by this point; without Python only the comparison with
  // `urllib.parse.quote` is skipped.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = core::test::python_output(
      "import sys, urllib.parse\n"
      "for line in open(sys.argv[1]): print(urllib.parse.quote(bytes.fromhex(line.strip()), safe=''))\n",
      lines);
  ASSERT_TRUE(printed) << "the Python check failed";
  std::string ours;
  // Python's `print` ends each result with a newline, so the same is added here and the two
  // outputs can be compared as one string.
  for (const auto& c : cases) ours += percent_encode_text(c.text) + "\n";
  EXPECT_EQ(ours, *printed);
}

// Byte order puts capitals before `_` and `_` before small letters. The space (0x20) puts `a b`
// ahead of `ab`, and a name sorts before its own extensions. The name starting with byte 0xC3 must
// come last, which holds only if bytes are compared as unsigned values.
TEST(RecordHelpers, AFolderListingSortsByTheBytesOfItsNames) {
  core::test::TempFolder folder;
  const std::vector<std::string> names{"b.json", "a", "\xC3\xA9", "ab", "B", "A.json", "z", "_", "a b"};
  for (const auto& name : names) (void)folder.write(name, "");
  // The iterator returns entries in no particular order, so the expected order can only come from
  // the sort.
  std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(folder.path()), {});
  std::stable_sort(entries.begin(), entries.end(), file_name_less);
  std::vector<std::string> sorted;
  for (const auto& e : entries) sorted.push_back(e.path().filename().string());
  EXPECT_EQ(sorted, (std::vector<std::string>{"A.json", "B", "_", "a", "a b", "ab", "b.json", "z", "\xC3\xA9"}));

  const std::filesystem::directory_entry a(folder.path() / "a"), ab(folder.path() / "ab");
  EXPECT_TRUE(file_name_less(a, ab));
  EXPECT_FALSE(file_name_less(ab, a));
  // A name must not be less than itself: the standard sorting algorithms require a strict
  // ordering.
  EXPECT_FALSE(file_name_less(a, a));
  // Only the file names count, not the folders above them.
  std::filesystem::create_directory(folder.path() / "q");
  (void)folder.write("q/a", "");
  // Compared as whole paths, `q/a` would come after `b.json`; by file name, `a` comes first.
  const std::filesystem::directory_entry deep_a(folder.path() / "q" / "a"), shallow_b(folder.path() / "b.json");
  EXPECT_TRUE(file_name_less(deep_a, shallow_b));
  EXPECT_FALSE(file_name_less(shallow_b, deep_a));
}

}  // namespace
}  // namespace qvr::desktop
