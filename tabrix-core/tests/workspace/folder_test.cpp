/*
 * Checks the rules for folder names and the walks over the folder tree of a catalog. Names are
 * trimmed, then held to a length in characters and to a set of refused characters. The walks
 * follow parent ids in both directions through a catalog that may have missing parents or loops,
 * and they must still end. Small helpers fill the catalog by hand, without any checks, so that
 * such broken trees can be built.
 */
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using test::repeat;

using Ids = std::vector<std::uint64_t>;

// The parent is stored as given and need not exist, which lets the tests point at missing folders.
// Indexing creates the entry or reuses the one with that id.
void add_folder(Catalog& c, std::uint64_t id, std::optional<std::uint64_t> parent) {
  FolderSummary& f = c.folders[id];
  f.folder_id = id;
  f.parent_id = parent;
}

void add_report(Catalog& c, std::uint64_t id, std::optional<std::uint64_t> folder, bool deleted) {
  ReportSummary r;
  r.report_id = id;
  r.folder_id = folder;
  r.deleted = deleted;
  c.reports[id] = r;
}

TEST(FolderName, AcceptedLabelsAreStoredTrimmed) {
  struct Case {
    std::optional<std::string> typed;
    std::optional<std::string> stored;
  };
  // At two bytes a letter, this passes only if the limit counts characters and not bytes.
  const std::string umlauts = repeat("\xC3\xA4", 64);  // 64 characters, 128 bytes
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t\xE3\x80\x80 ", std::nullopt},  // ideographic space is white space too
      {"  Sales ", "Sales"},
      {"\xC2\xA0Q1 2024\xE2\x80\x83", "Q1 2024"},
      {umlauts, umlauts},
      {" " + repeat("a", 64) + " ", repeat("a", 64)},
  };
  for (const Case& c : cases) {
    const auto r = check_folder_name(c.typed);
    ASSERT_TRUE(r.has_value()) << c.typed.value_or("(none)") << ": " << r.error();
    EXPECT_EQ(*r, c.stored) << c.typed.value_or("(none)");
  }
}

// The label of 64 letters and a dot breaks both rules, being 65 characters long, and must be
// refused for its length.
TEST(FolderName, RefusalsQuoteTheTrimmedLabelAndTheLengthComesFirst) {
  struct Case {
    std::string typed;
    std::string message;
  };
  const std::string length = "A folder name can be 64 characters at most";
  const Case cases[] = {
      {repeat("\xC3\xA4", 65), length},
      {repeat("a", 65), length},
      {repeat("a", 64) + ".", length},
      {" Q1.2024 ", "A folder name can't contain a dot or square brackets: 'Q1.2024'"},
      {"[draft]", "A folder name can't contain a dot or square brackets: '[draft]'"},
      {"a]", "A folder name can't contain a dot or square brackets: 'a]'"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_folder_name(c.typed).error(), c.message) << c.typed;
}

// The characters @ (0x40) and ` (0x60) differ by 0x20, just as A and a do, so folding by that bit
// alone would wrongly match them. No folder equals no folder, but not a named one.
TEST(FolderName, SameFolderFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(same_folder(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_folder(std::nullopt, "Sales"));
  EXPECT_FALSE(same_folder("Sales", std::nullopt));
  EXPECT_TRUE(same_folder("Sales", "SALES"));
  EXPECT_FALSE(same_folder("Sales", "Sale"));
  EXPECT_FALSE(same_folder("\xC3\x84pfel", "\xC3\xA4pfel"));  // A-umlaut and a-umlaut
  EXPECT_FALSE(same_folder("a@", "A`"));                      // only A to Z fold
}

TEST(FolderName, QualifiedName) {
  EXPECT_EQ(qualified_name("Finance", "Budget"), "Finance.Budget");
  EXPECT_EQ(qualified_name(std::nullopt, "Budget"), "Budget");
}

// A chain begins with the folder itself and climbs to the root. An id the catalog doesn't have
// gives an empty chain.
TEST(FolderTree, ChainStopsAtMissingOrRepeatedFolders) {
  Catalog c;
  add_folder(c, 1, std::nullopt);
  add_folder(c, 2, 1);
  add_folder(c, 3, 2);
  add_folder(c, 4, 8);  // parent missing
  EXPECT_EQ(folder_chain(c, 3), (Ids{3, 2, 1}));
  EXPECT_EQ(folder_chain(c, 4), (Ids{4}));
  EXPECT_EQ(folder_chain(c, 9), Ids{});
  // Now 1 leads back to 3, so the walk has to stop before listing 3 a second time.
  c.folders[1].parent_id = 3;
  EXPECT_EQ(folder_chain(c, 3), (Ids{3, 2, 1}));
  c.folders[2].parent_id = 2;  // its own parent
  EXPECT_EQ(folder_chain(c, 3), (Ids{3, 2}));
}

// Children are listed in ascending id as they are found, and the walk goes on from the last one
// found: 1 gives 2 and 5, then 5 gives 6, 6 gives 3, and 2 gives 7 at the end.
TEST(FolderTree, DescendantsInWalkOrderAndNeverTheStart) {
  Catalog c;
  add_folder(c, 1, std::nullopt);
  add_folder(c, 5, 1);
  add_folder(c, 2, 1);
  add_folder(c, 7, 2);
  add_folder(c, 6, 5);
  add_folder(c, 3, 6);
  EXPECT_EQ(folder_descendants(c, 1), (Ids{2, 5, 6, 3, 7}));
  EXPECT_EQ(folder_descendants(c, 7), Ids{});
  EXPECT_EQ(folder_descendants(c, 42), Ids{});
  c.folders[1].parent_id = 3;  // a loop through the start
  EXPECT_EQ(folder_descendants(c, 1), (Ids{2, 5, 6, 3, 7}));
  EXPECT_EQ(folder_descendants(c, 6), (Ids{3, 1, 2, 5, 7}));
}

TEST(FolderTree, ReportsInATreeLeaveOutDeletedAndUnfiledOnes) {
  Catalog c;
  add_folder(c, 1, std::nullopt);
  add_folder(c, 2, 1);
  add_folder(c, 7, 2);
  add_folder(c, 8, std::nullopt);
  add_report(c, 30, 7, true);
  add_report(c, 31, 7, false);
  add_report(c, 12, 1, false);
  add_report(c, 13, std::nullopt, false);
  add_report(c, 14, 8, false);
  add_report(c, 15, 99, false);
  // Report 31 counts because its folder 7 lies under 2, which lies under 1. It was added before 12
  // but comes after it in the result.
  EXPECT_EQ(reports_in_folder_tree(c, 1), (Ids{12, 31}));
  EXPECT_EQ(reports_in_folder_tree(c, 99), (Ids{15}));  // a folder the catalog lost still counts
}

TEST(FolderTree, LongChainsAndLoopsAreWalkedWithoutRecursion) {
  // A chain far deeper than any call stack would take, closed into a loop.
  constexpr std::uint64_t kDepth = 100'000;
  Catalog c;
  // Each folder has the one before it as parent, and folder 1 has the last, which closes the loop.
  for (std::uint64_t id = 1; id <= kDepth; ++id)
    add_folder(c, id, id == 1 ? kDepth : id - 1);
  EXPECT_EQ(folder_chain(c, kDepth).size(), kDepth);
  const Ids below = folder_descendants(c, 1);
  // One less than the depth, because the start is left out even though the loop leads back to it.
  // Stopping here on a mismatch keeps front() and back() off an empty list.
  ASSERT_EQ(below.size(), kDepth - 1);
  EXPECT_EQ(below.front(), 2u);
  EXPECT_EQ(below.back(), kDepth);
}

}  // namespace
}  // namespace tabrix::core
