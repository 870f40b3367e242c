/*
 * Runs FlatMap beside a std::map and asks for the same entries, results and positions after each
 * random step. The std::map is the reference, so a change made to one must be made to the other in
 * the same step, or the entry comparison at the end of the step fails. Two smaller tests cover
 * what the random run leaves out: building from an initializer list, with its sorting and repeated
 * keys, and then the missing-key exception and equality.
 */
#include "tabrix-core/flat_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-testing/case_random.hpp"

namespace {

using tabrix::core::FlatMap;

template <class Map>
std::vector<std::pair<std::uint32_t, std::string>> entries(const Map& m) {
  // Copies in iteration order, so comparing two results checks the sort order as well as the
  // contents.
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

// Every way in is driven with the same random operations as std::map, which must agree after each:
// keys few enough that inserts hit present keys, and hints anywhere, right or wrong.
TEST(FlatMap, AgreesWithStdMapUnderRandomOperations) {
  FlatMap<std::uint32_t, std::string> flat;
  std::map<std::uint32_t, std::string> tree;
  tabrix::core::test::CaseRandom random;
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t r = random.next();
    // One draw feeds several choices: the key is r % 40, the operation comes from bit 8 up, the
    // hint from bit 20 up and the probe from bit 32 up.
    const auto key = static_cast<std::uint32_t>(r % 40);
    const std::string value = std::to_string(step);
    switch ((r >> 8) % 7) {
      case 0: {
        const auto [it, added] = flat.try_emplace(key, value);
        const auto [jt, tree_added] = tree.try_emplace(key, value);
        ASSERT_EQ(added, tree_added);
        ASSERT_EQ(it->second, jt->second);
        break;
      }
      case 1: {
        const auto [it, added] = flat.insert_or_assign(key, value);
        ASSERT_EQ(added, tree.insert_or_assign(key, value).second);
        ASSERT_EQ(it->first, key);
        ASSERT_EQ(it->second, value);
        break;
      }
      case 2:
        flat[key] += "x";
        tree[key] += "x";
        break;
      case 3:
        ASSERT_EQ(flat.erase(key), tree.erase(key));
        break;
      case 4: {
        // A hint at any place: a wrong one must still land the entry where it belongs.
        const std::size_t at = flat.empty() ? 0 : (r >> 20) % (flat.size() + 1);
        // Dividing by size + 1 lets the hint reach end(): three entries give offsets 0 to 3.
        const auto it = flat.try_emplace(flat.begin() + static_cast<std::ptrdiff_t>(at), key, value);
        tree.try_emplace(key, value);
        ASSERT_EQ(it->first, key);
        ASSERT_EQ(it->second, tree.at(key));
        break;
      }
      case 5:
        if (const auto it = flat.find(key); it != flat.end()) {
          const auto at = it - flat.begin();
          // Later entries close the gap, so the returned iterator has the erased entry's old
          // offset, which is end() if that entry was last.
          ASSERT_EQ(flat.erase(it) - flat.begin(), at);
          tree.erase(key);
        }
        break;
      default:
        if (r % 1000 == 0) {
          flat.clear();
          tree.clear();
        }
        break;
    }
    ASSERT_EQ(entries(flat), entries(tree)) << "after step " << step;
    // Probes run from 0 to 41 while keys stop at 39, so 40 and 41 search past the last entry.
    const auto probe = static_cast<std::uint32_t>((r >> 32) % 42);
    ASSERT_EQ(flat.contains(probe), tree.contains(probe));
    ASSERT_EQ(flat.find(probe) == flat.end(), tree.find(probe) == tree.end());
    ASSERT_EQ(flat.lower_bound(probe) - flat.begin(), std::distance(tree.begin(), tree.lower_bound(probe)));
  }
}

TEST(FlatMap, InitializerListSortsAndKeepsTheLaterValueOfARepeatedKey) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> given;  // built into an initializer list below
    std::vector<std::pair<std::uint32_t, std::string>> held;
  };
  const Case cases[] = {
      {{}, {}},
      {{{3, "c"}, {1, "a"}, {2, "b"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {{{1, "a"}, {2, "b"}, {1, "z"}}, {{1, "z"}, {2, "b"}}},
      {{{7, "a"}, {7, "b"}, {7, "c"}}, {{7, "c"}}},
      {{{4294967295u, "max"}, {0, "zero"}}, {{0, "zero"}, {4294967295u, "max"}}},
  };
  for (const Case& c : cases) {
    FlatMap<std::uint32_t, std::string> built;
    // An initializer list's length is fixed in the source, so each size in the table needs its own
    // case; a row of another size stops at FAIL().
    switch (c.given.size()) {
      case 0: built = {}; break;
      case 2: built = {c.given[0], c.given[1]}; break;
      case 3: built = {c.given[0], c.given[1], c.given[2]}; break;
      default: FAIL();
    }
    EXPECT_EQ(entries(built), c.held);
  }
}

TEST(FlatMap, AtRefusesAMissingKeyAndEqualityIsByEntries) {
  const FlatMap<std::uint32_t, std::string> m{{2, "b"}, {1, "a"}};
  EXPECT_EQ(m.at(2), "b");
  EXPECT_THROW((void)m.at(3), std::out_of_range);
  EXPECT_EQ(m, (FlatMap<std::uint32_t, std::string>{{1, "a"}, {2, "b"}}));
  EXPECT_NE(m, (FlatMap<std::uint32_t, std::string>{{1, "a"}, {2, "c"}}));
  // The smaller map is a prefix of m, so equality must also look at the sizes.
  EXPECT_NE(m, (FlatMap<std::uint32_t, std::string>{{1, "a"}}));
}

}  // namespace
