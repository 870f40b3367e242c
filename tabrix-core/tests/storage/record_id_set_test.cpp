#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using test::put_le;

// One container of a hand-built 32-bit bitmap: an array (values), or runs (start, length - 1).
struct Container {
  std::uint16_t key;
  std::vector<std::uint16_t> values;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;
  std::int32_t cardinality = -1;  ///< as written in the header; -1: the true one
};

Container values(std::uint16_t key, std::vector<std::uint16_t> v, std::int32_t cardinality = -1) {
  return Container{key, std::move(v), {}, cardinality};
}
Container runs(std::uint16_t key, std::vector<std::pair<std::uint16_t, std::uint16_t>> r, std::int32_t cardinality = -1) {
  return Container{key, {}, std::move(r), cardinality};
}

std::uint32_t true_cardinality(const Container& c) {
  if (c.runs.empty()) return static_cast<std::uint32_t>(c.values.size());
  std::uint32_t n = 0;
  for (auto [start, extra] : c.runs) n += std::uint32_t{extra} + 1;
  return n;
}

// A 32-bit bitmap in the portable format, built without the bitmap library so that the tests check
// the format itself (and can write what no sound writer would).
std::string bitmap32(const std::vector<Container>& containers) {
  bool runs = false;
  for (const Container& c : containers) runs = runs || !c.runs.empty();
  const std::size_t n = containers.size();
  std::string header;
  if (runs) {
    put_le(header, 12347u | (static_cast<std::uint32_t>(n - 1) << 16), 4);
    std::string flags((n + 7) / 8, '\0');
    for (std::size_t i = 0; i < n; ++i)
      if (!containers[i].runs.empty()) flags[i / 8] = static_cast<char>(flags[i / 8] | (1 << (i % 8)));
    header += flags;
  } else {
    put_le(header, 12346, 4);
    put_le(header, n, 4);
  }
  for (const Container& c : containers) {
    put_le(header, c.key, 2);
    const std::uint32_t card = c.cardinality >= 0 ? static_cast<std::uint32_t>(c.cardinality) : true_cardinality(c);
    put_le(header, card - 1, 2);
  }
  const bool offsets = !runs || n >= 4;
  std::string body;
  std::vector<std::uint32_t> starts;
  const std::size_t body_start = header.size() + (offsets ? 4 * n : 0);
  for (const Container& c : containers) {
    starts.push_back(static_cast<std::uint32_t>(body_start + body.size()));
    if (!c.runs.empty()) {
      put_le(body, c.runs.size(), 2);
      for (auto [start, extra] : c.runs) {
        put_le(body, start, 2);
        put_le(body, extra, 2);
      }
    } else if (c.values.size() <= 4096) {
      for (std::uint16_t v : c.values) put_le(body, v, 2);
    } else {
      std::string bits(8192, '\0');
      for (std::uint16_t v : c.values) bits[v / 8] = static_cast<char>(bits[v / 8] | (1 << (v % 8)));
      body += bits;
    }
  }
  if (offsets) {
    for (std::uint32_t s : starts) put_le(header, s, 4);
  }
  return header + body;
}

std::string bitmap64(const std::vector<std::pair<std::uint32_t, std::string>>& groups) {
  std::string out;
  put_le(out, groups.size(), 8);
  for (const auto& [high, bitmap] : groups) {
    put_le(out, high, 4);
    out += bitmap;
  }
  return out;
}

std::vector<std::uint16_t> range16(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t v = from; v < to; ++v) out.push_back(static_cast<std::uint16_t>(v));
  return out;
}

TEST(RecordIdSet, AddingAndRemovingChangesOnlyWhatIsNew) {
  RecordIdSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert(9));
  EXPECT_FALSE(set.insert(9));
  EXPECT_TRUE(set.insert(std::uint64_t{5} << 32 | 1));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(std::uint64_t{5} << 32 | 1));
  EXPECT_FALSE(set.contains(std::uint64_t{5} << 32 | 9));
  EXPECT_FALSE(set.erase(10));
  EXPECT_TRUE(set.erase(9));
  EXPECT_TRUE(set.erase(std::uint64_t{5} << 32 | 1));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set, RecordIdSet{});
}

// Ranges are drawn around the ids actually held, across group borders (the high 32 bits) and at
// both ends of the id space, and compared with a count over the plain list.
TEST(RecordIdSet, CountsAndListsTheIdsOfAnInclusiveRangeAsANaiveWalkDoes) {
  std::mt19937_64 random(20261218);
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  const std::vector<std::uint64_t> anchors = {0, 1, 65535, 65536, 0xFFFF'FFFF, std::uint64_t{1} << 32,
                                              (std::uint64_t{1} << 32) + 5, (std::uint64_t{3} << 32) | 0xFFFF'FFF0,
                                              kTop - 1, kTop};
  for (int round = 0; round < 40; ++round) {
    RecordIdSet set;
    std::vector<std::uint64_t> held;
    const int n = static_cast<int>(random() % 300);
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = anchors[random() % anchors.size()];
      // Mostly ids near the anchors, dense enough that bitmap and run containers appear too.
      if (random() % 4 != 0) id += random() % 5000;
      if (round % 3 == 0) id = random() % 9000;
      if (set.insert(id)) held.push_back(id);
    }
    if (round % 5 == 0)
      for (std::uint64_t id = 70'000; id < 75'000; ++id)
        if (set.insert(id)) held.push_back(id);
    for (int probe = 0; probe < 200; ++probe) {
      auto pick = [&]() -> std::uint64_t {
        if (!held.empty() && random() % 2 == 0) return held[random() % held.size()] + (random() % 3) - 1;
        return anchors[random() % anchors.size()] + random() % 6000;
      };
      const std::uint64_t lo = pick();
      const std::uint64_t hi = pick();
      std::uint64_t naive = 0;
      std::vector<std::uint64_t> listed;
      for (std::uint64_t id : held) {
        naive += (id >= lo && id <= hi) ? 1 : 0;
        if (id >= lo && id <= hi) listed.push_back(id);
      }
      std::ranges::sort(listed);
      ASSERT_EQ(set.count_in_range(lo, hi), naive) << "lo " << lo << " hi " << hi;
      ASSERT_EQ(set.ids_in_range(lo, hi), listed) << "lo " << lo << " hi " << hi;
    }
  }
  RecordIdSet ends{0, kTop};
  EXPECT_EQ(ends.count_in_range(0, kTop), 2u);
  EXPECT_EQ(ends.count_in_range(1, kTop - 1), 0u);
  EXPECT_EQ(RecordIdSet{}.count_in_range(0, kTop), 0u);
  EXPECT_EQ(ends.ids_in_range(0, kTop), (std::vector<std::uint64_t>{0, kTop}));
  EXPECT_EQ(ends.ids_in_range(kTop, kTop), (std::vector<std::uint64_t>{kTop}));
  EXPECT_TRUE(ends.ids_in_range(1, kTop - 1).empty());
  EXPECT_TRUE(ends.ids_in_range(kTop, 0).empty());
}

// Sets that share some groups (high 32 bits) and not others, with empty results inside a shared
// group, so that a group emptied by an intersection must vanish: a set built id by id from the
// plain result has to compare and serialize the same.
TEST(RecordIdSet, UnionAndIntersectionAgreeWithPlainSets) {
  std::mt19937_64 random(1812);
  const std::vector<std::uint64_t> groups = {0, 1, 7, 0xFFFF'FFFF};
  auto draw = [&](std::set<std::uint64_t>& plain) {
    RecordIdSet set;
    const int n = static_cast<int>(random() % 60);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = groups[random() % groups.size()] << 32 | (random() % 40);
      set.insert(id);
      plain.insert(id);
    }
    return set;
  };
  auto from_plain = [](const std::set<std::uint64_t>& plain) {
    RecordIdSet set;
    for (std::uint64_t id : plain) set.insert(id);
    return set;
  };
  for (int round = 0; round < 300; ++round) {
    std::set<std::uint64_t> a_plain, b_plain;
    const RecordIdSet a = draw(a_plain);
    const RecordIdSet b = draw(b_plain);
    std::set<std::uint64_t> both, either = a_plain;
    std::ranges::set_intersection(a_plain, b_plain, std::inserter(both, both.end()));
    either.insert(b_plain.begin(), b_plain.end());

    RecordIdSet meet = a;
    meet &= b;
    RecordIdSet join = a;
    join |= b;
    ASSERT_EQ(meet, from_plain(both)) << "round " << round;
    ASSERT_EQ(meet.serialize(), from_plain(both).serialize()) << "round " << round;
    ASSERT_EQ(meet.empty(), both.empty());
    ASSERT_EQ(join, from_plain(either)) << "round " << round;
    ASSERT_EQ(join.size(), either.size());
  }
  RecordIdSet self{1, 2};
  self &= self;
  self |= self;
  EXPECT_EQ(self, (RecordIdSet{1, 2}));
}

TEST(RecordIdSet, SerializesInThePortableLayout) {
  EXPECT_EQ(RecordIdSet{}.serialize(), std::string(8, '\0'));

  // Ids across two groups, the higher group given first: groups are written in key order.
  const RecordIdSet set{std::uint64_t{1} << 32 | 7, 3, 1};
  const std::string expected = bitmap64({{0, bitmap32({values(0, {1, 3})})}, {1, bitmap32({values(0, {7})})}});
  EXPECT_EQ(set.serialize(), expected);
  EXPECT_EQ(set.serialized_size(), expected.size());
  EXPECT_EQ(set.ids(), (std::vector<std::uint64_t>{1, 3, std::uint64_t{1} << 32 | 7}));

  // A set emptied again writes no empty group.
  RecordIdSet emptied{std::uint64_t{3} << 32};
  emptied.erase(std::uint64_t{3} << 32);
  EXPECT_EQ(emptied.serialize(), std::string(8, '\0'));
}

TEST(RecordIdSet, ReadsWhatItWritesAndWhatOtherWritersWrite) {
  RecordIdSet dense;
  for (std::uint64_t id = 0; id < 5000; ++id) dense.insert(id * 2);  // a bitset container
  dense.insert(std::uint64_t{7} << 32 | 65535);
  auto back = RecordIdSet::deserialize(dense.serialize());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, dense);

  // Runs, which the writer here never makes, and an empty group, which adds nothing.
  const std::string with_runs = bitmap64(
      {{0, bitmap32({})}, {2, bitmap32({runs(1, {{10, 2}, {20, 0}}), values(3, {4, 5})})}});
  auto read = RecordIdSet::deserialize(with_runs);
  ASSERT_TRUE(read) << read.error();
  const std::uint64_t base = std::uint64_t{2} << 32;
  EXPECT_EQ(read->ids(), (std::vector<std::uint64_t>{base | 65546, base | 65547, base | 65548, base | 65556,
                                                     base | (3u << 16 | 4), base | (3u << 16 | 5)}));

  // Four or more containers with runs carry an offset header.
  std::vector<Container> many;
  for (std::uint16_t k = 0; k < 5; ++k) many.push_back(runs(k, {{k, 1}}));
  read = RecordIdSet::deserialize(bitmap64({{0, bitmap32(many)}}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 10u);
}

// The bytes of `ids` (ascending, distinct) with every container written as runs, as a writer that
// compresses runs would write them.
std::string as_runs(const std::vector<std::uint64_t>& ids) {
  std::vector<std::pair<std::uint32_t, std::string>> groups;
  std::vector<Container> containers;
  auto flush = [&](std::uint32_t high) {
    if (!containers.empty()) groups.emplace_back(high, bitmap32(containers));
    containers.clear();
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto high = static_cast<std::uint32_t>(ids[i] >> 32);
    const auto key = static_cast<std::uint16_t>(ids[i] >> 16);
    const auto low = static_cast<std::uint16_t>(ids[i]);
    if (i > 0 && high != static_cast<std::uint32_t>(ids[i - 1] >> 32)) flush(static_cast<std::uint32_t>(ids[i - 1] >> 32));
    if (containers.empty() || containers.back().key != key) containers.push_back(runs(key, {}));
    auto& r = containers.back().runs;
    if (!r.empty() && r.back().first + r.back().second + 1 == low)
      ++r.back().second;
    else
      r.emplace_back(low, 0);
  }
  if (!ids.empty()) flush(static_cast<std::uint32_t>(ids.back() >> 32));
  return bitmap64(groups);
}

RecordIdSet inserted_one_by_one(const std::vector<std::uint64_t>& ids) {
  RecordIdSet set;
  for (std::uint64_t id : ids) set.insert(id);
  return set;
}

// A set writes the bytes of the same ids inserted one by one, however the bytes it was read from
// held its containers: records and index frames compare and hash those bytes.
TEST(RecordIdSet, ReadSetsWriteTheBytesOfTheSameIdsInsertedOneByOne) {
  // One id (8388608) in a run container.
  const std::string one_run("\x01\0\0\0\0\0\0\0" "\0\0\0\0" "\x3b\x30\0\0" "\x01" "\x80\0\0\0" "\x01\0" "\0\0\0\0", 27);
  auto read = RecordIdSet::deserialize(one_run);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->serialize(), inserted_one_by_one({8388608}).serialize());
  EXPECT_EQ(read->serialized_size(), read->serialize().size());

  auto ids_of = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    std::vector<std::uint64_t> out;
    for (auto [from, to] : ranges)
      for (std::uint64_t id = from; id < to; ++id) out.push_back(id);
    return out;
  };
  std::vector<std::uint64_t> sparse;
  for (std::uint64_t i = 0; i < 300; ++i) sparse.push_back(i * 104729 + (i % 7) * (std::uint64_t{1} << 33));
  std::ranges::sort(sparse);
  std::vector<std::uint64_t> striped;  // short runs in many containers: four and more carry offsets
  for (std::uint64_t key = 0; key < 20; ++key)
    for (std::uint64_t run = 0; run < 300; ++run)
      for (std::uint64_t v = 0; v < 3; ++v) striped.push_back(key << 16 | run * 200 | v);
  const std::uint64_t g5 = std::uint64_t{5} << 32;
  std::vector<std::uint64_t> last_ids = ids_of({{~std::uint64_t{0} - 300, ~std::uint64_t{0}}});
  last_ids.push_back(~std::uint64_t{0});
  const struct {
    const char* what;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"empty", {}},
      {"sparse", sparse},
      {"dense runs below the bitset size", ids_of({{100, 4000}, {70'000, 70'050}})},
      {"dense runs above the bitset size", ids_of({{0, 10'000}, {20'000, 30'000}})},
      {"a full container", ids_of({{65536, 131072}})},
      // Runs that end at the end of a container, as arrays and as bitsets.
      {"runs to the ends of containers", ids_of({{65000, 65536}, {131071, 131072}, {(3 << 16) + 60000, 4 << 16}})},
      {"the last ids", last_ids},
      {"mixed", ids_of({{1, 2}, {5, 6}, {65'536 + 10, 65'536 + 5000}, {g5 | 7, g5 | 8}, {g5 | 70'000, g5 | 200'000}})},
      {"striped", striped},
      {"large", ids_of({{0, 300'000}, {g5, g5 + 200'000}, {~std::uint64_t{0} - 70'000, ~std::uint64_t{0}}})},
  };
  for (const auto& c : cases) {
    const std::string expected = inserted_one_by_one(c.ids).serialize();
    auto from_runs = RecordIdSet::deserialize(as_runs(c.ids));
    ASSERT_TRUE(from_runs) << c.what << ": " << from_runs.error();
    EXPECT_EQ(from_runs->ids(), c.ids) << c.what;
    EXPECT_EQ(from_runs->serialize(), expected) << c.what;
    EXPECT_EQ(from_runs->serialized_size(), expected.size()) << c.what;
    auto from_own = RecordIdSet::deserialize(expected);
    ASSERT_TRUE(from_own) << c.what << ": " << from_own.error();
    EXPECT_EQ(from_own->serialize(), expected) << c.what;
  }
}

// Two halves of one container, each a bitset, fill it whole in their union.
TEST(RecordIdSet, AUnionThatFillsAContainerWritesTheBytesOfItsIds) {
  std::vector<std::uint64_t> low, high, all;
  for (std::uint64_t id = 0; id < 65536; ++id) {
    (id < 32768 ? low : high).push_back(id);
    all.push_back(id);
  }
  RecordIdSet join = inserted_one_by_one(low);
  join |= inserted_one_by_one(high);
  EXPECT_EQ(join.serialize(), inserted_one_by_one(all).serialize());
}

TEST(RecordIdSet, RefusesMalformedBytes) {
  auto cookie = [](std::uint32_t c) {
    std::string b;
    put_le(b, c, 4);
    put_le(b, 0, 4);
    return b;
  };
  std::string too_many;
  put_le(too_many, 12346, 4);
  put_le(too_many, 65537, 4);
  std::string bad_offset = bitmap32({values(0, {1})});
  bad_offset[12] = 99;  // the first offset
  const std::string sound = bitmap32({values(0, {1, 2})});

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"no bytes", "", "a record-id set needs at least 8 bytes"},
      {"seven bytes", std::string(7, '\0'), "a record-id set needs at least 8 bytes"},
      {"a count beyond the bytes", bitmap64({{0, sound}}).substr(0, 8) + std::string(11, '\0'),
       "1 groups cannot fit in 11 bytes"},
      {"a group cut short", bitmap64({{0, sound}}).substr(0, 8 + 4 + 10), "a group is cut short"},
      {"a group cut short inside", bitmap64({{0, bitmap32({values(0, range16(0, 20))})}}).substr(0, 40),
       "an array container is cut short"},
      {"unknown cookie", bitmap64({{0, cookie(12345)}}), "unknown cookie value 12345"},
      {"more containers than a bitmap can have", bitmap64({{0, too_many + std::string(8, '\0')}}),
       "a group claims 65537 containers, more than 65536"},
      {"container keys out of order", bitmap64({{0, bitmap32({values(5, {1}), values(2, {1})})}}),
       "container keys are out of order"},
      {"container keys repeated", bitmap64({{0, bitmap32({values(5, {1}), values(5, {2})})}}),
       "container keys are out of order"},
      {"group keys out of order", bitmap64({{3, sound}, {1, sound}}), "group keys are out of order"},
      {"group keys repeated", bitmap64({{3, sound}, {3, sound}}), "group keys are out of order"},
      {"array values out of order", bitmap64({{0, bitmap32({values(0, {5, 3})})}}),
       "the values of an array container are out of order or repeated"},
      {"array values repeated", bitmap64({{0, bitmap32({values(0, {5, 5})})}}),
       "the values of an array container are out of order or repeated"},
      {"bitset cardinality", bitmap64({{0, bitmap32({values(0, range16(0, 5000), 5001)})}}),
       "a bitset container holds a number of values other than its cardinality"},
      {"runs overlap", bitmap64({{0, bitmap32({runs(0, {{10, 5}, {12, 1}})})}}),
       "the runs of a run container overlap, touch or are out of order"},
      {"runs touch", bitmap64({{0, bitmap32({runs(0, {{10, 5}, {16, 1}})})}}),
       "the runs of a run container overlap, touch or are out of order"},
      {"runs out of order", bitmap64({{0, bitmap32({runs(0, {{20, 0}, {10, 0}})})}}),
       "the runs of a run container overlap, touch or are out of order"},
      {"a run past 65535", bitmap64({{0, bitmap32({runs(0, {{65530, 6}}, 7)})}}),
       "a run container's run passes 65535"},
      {"run cardinality", bitmap64({{0, bitmap32({runs(0, {{10, 2}}, 4)})}}),
       "a run container holds a number of values other than its cardinality"},
      {"no runs at all", bitmap64({{0, bitmap32({runs(0, {{10, 0}}, 1)})}}).replace(8 + 4 + 4 + 1 + 4, 2, "\0\0", 2),
       "a run container holds a number of values other than its cardinality"},
      {"an offset elsewhere", bitmap64({{0, bad_offset}}), "a container's offset does not match its place"},
      {"trailing bytes", bitmap64({{0, sound}}) + "xy", "2 trailing bytes after the record-id set"},
  };
  for (const Case& c : cases) {
    auto read = RecordIdSet::deserialize(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
    auto checked = RecordIdSet::check_serialized(c.bytes);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
  }
}

// Whatever a damaged serialization holds, reading it gives an error or a set that is internally
// sound: it writes bytes that read back as the same set. The check without a read refuses exactly
// what the read refuses, with its text, so that bytes it passed can be read later without a fault.
void expect_sound_or_refused(const std::string& bytes) {
  auto read = RecordIdSet::deserialize(bytes);
  auto checked = RecordIdSet::check_serialized(bytes);
  ASSERT_EQ(checked.has_value(), read.has_value()) << (read ? checked.error() : read.error());
  if (!read) {
    ASSERT_EQ(checked.error(), read.error());
    return;
  }
  const std::string again = read->serialize();
  auto reread = RecordIdSet::deserialize(again);
  ASSERT_TRUE(reread) << reread.error();
  ASSERT_EQ(*reread, *read);
  const auto ids = read->ids();
  ASSERT_EQ(ids.size(), read->size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(read->contains(ids[i]));
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]);
    }
  }
}

TEST(RecordIdSet, DamagedBytesAreRefusedOrReadSoundly) {
  RecordIdSet mixed{1, 2, 3, 70000, std::uint64_t{9} << 32 | 4};
  for (std::uint64_t id = 200000; id < 205000; ++id) mixed.insert(id);
  std::vector<Container> many;
  for (std::uint16_t k = 0; k < 5; ++k) many.push_back(runs(k, {{static_cast<std::uint16_t>(k * 10), 3}}));
  const std::string seeds[] = {
      RecordIdSet{}.serialize(),
      RecordIdSet{5, 6, 1000}.serialize(),
      mixed.serialize(),
      bitmap64({{0, bitmap32({runs(1, {{10, 2}, {20, 0}}), values(3, {4, 5})})}}),
      bitmap64({{4, bitmap32(many)}}),
  };
  std::mt19937 random(20240501);
  for (const std::string& seed : seeds) {
    for (std::size_t cut = 0; cut < std::min<std::size_t>(seed.size(), 200); ++cut)
      expect_sound_or_refused(seed.substr(0, cut));
    // Every byte of the small seeds, a sample of the large one, each with a few masks.
    const std::size_t tries = std::min<std::size_t>(seed.size(), 400);
    for (std::size_t t = 0; t < tries; ++t) {
      const std::size_t at = seed.size() <= 400 ? t : random() % seed.size();
      for (unsigned mask : {0x01u, 0x80u, 0xFFu, static_cast<unsigned>(random() % 255 + 1)}) {
        std::string damaged = seed;
        damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ mask);
        expect_sound_or_refused(damaged);
        if (HasFatalFailure()) {
          ADD_FAILURE() << "seed of " << seed.size() << " bytes, byte " << at << " xor " << mask;
          return;
        }
      }
    }
  }
}

// Ids drawn at random from a range, ascending: sparse, an array container at its limit and one
// past it (a bitset), dense containers, several groups of high bits and the top of the id range.
// The bytes written straight from the ids against those of the set the same ids make one by one,
// and a set filled at once against one filled id by id, in order and shuffled.
TEST(RecordIdSetFromIds, WritesAndHoldsWhatInsertingOneByOneGives) {
  struct Shape {
    const char* what;
    std::uint64_t first;
    std::uint64_t span;
    std::size_t count;
  };
  const Shape shapes[] = {
      {"no id", 1, 1, 0},
      {"one id", 7, 1, 1},
      {"sparse", 1, std::uint64_t{1} << 24, 500},
      {"an array at its limit", std::uint64_t{1} << 16, std::uint64_t{1} << 16, 4096},
      {"a bitset just above it", std::uint64_t{3} << 16, std::uint64_t{1} << 16, 4097},
      {"dense containers", 0, std::uint64_t{1} << 18, 120000},
      {"across high groups", (std::uint64_t{1} << 32) - 3000, std::uint64_t{3} << 32, 6000},
      {"the top of the range", UINT64_MAX - 70000, 70001, 9000},
  };
  std::mt19937_64 random(59);
  for (const Shape& shape : shapes) {
    std::uniform_int_distribution<std::uint64_t> pick(0, shape.span - 1);
    std::set<std::uint64_t> drawn;
    while (drawn.size() < shape.count) drawn.insert(shape.first + pick(random));
    const std::vector<std::uint64_t> ids(drawn.begin(), drawn.end());
    RecordIdSet one_by_one;
    for (std::uint64_t id : ids) one_by_one.insert(id);
    std::string direct = "before";  // appended after what is there
    RecordIdSet::serialize_ascending_to(ids, direct);
    EXPECT_EQ(direct, "before" + one_by_one.serialize()) << shape.what;

    RecordIdSet at_once;
    at_once.insert_many(ids);
    EXPECT_EQ(at_once, one_by_one) << shape.what;
    EXPECT_EQ(at_once.serialize(), one_by_one.serialize()) << shape.what;
    std::vector<std::uint64_t> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    if (!shuffled.empty()) shuffled.push_back(shuffled.front());  // a repeat changes nothing
    RecordIdSet shuffled_set{5};
    shuffled_set.insert_many(shuffled);
    RecordIdSet expected = one_by_one;
    expected.insert(5);
    EXPECT_EQ(shuffled_set, expected) << shape.what;
  }
}

}  // namespace
}  // namespace tabrix::core
