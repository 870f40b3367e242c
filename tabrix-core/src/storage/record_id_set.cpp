#include "tabrix-core/storage/record_id_set.hpp"
#include "storage/little_endian.hpp"

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <utility>

namespace tabrix::core {

// Groups by high 32 bits, ascending; a group is never left empty. A group may hold run containers
// (read from bytes that have them, or made by a union that fills a whole container), which are
// written as a set built id by id holds them: see `written_form`.
struct RecordIdSet::Groups {
  std::map<std::uint32_t, Roaring> by_high;
};

namespace {

// The portable format's constants (RoaringFormatSpec).
constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieRuns = 12347;
constexpr std::uint32_t kMaxContainers = 65536;
constexpr std::uint32_t kNoOffsetThreshold = 4;
constexpr std::uint32_t kMaxArrayCardinality = 4096;
constexpr std::size_t kBitsetBytes = 8192;
// The smallest serialized group: its key and an empty bitmap (cookie and a zero count).
constexpr std::size_t kMinGroupBytes = 4 + 8;

std::uint32_t high_of(std::uint64_t id) { return static_cast<std::uint32_t>(id >> 32); }
std::uint32_t low_of(std::uint64_t id) { return static_cast<std::uint32_t>(id); }

// A cursor that refuses to move past the end of its bytes.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - pos_; }
  [[nodiscard]] bool has(std::size_t n) const { return n <= left(); }

  // Little-endian; the caller checked has(N).
  template <std::size_t N>
  std::uint64_t take() {
    const std::uint64_t v = le::load(bytes_.data() + pos_, N);
    pos_ += N;
    return v;
  }
  template <std::size_t N>
  [[nodiscard]] std::uint64_t peek_at(std::size_t at) const {
    return le::load(bytes_.data() + at, N);
  }
  void skip(std::size_t n) { pos_ += n; }
  [[nodiscard]] std::string_view view(std::size_t from, std::size_t to) const {
    return bytes_.substr(from, to - from);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> refuse_set(std::string text) { return std::unexpected(std::move(text)); }

std::expected<void, std::string> check_array(Bytes& in, std::uint32_t cardinality) {
  if (!in.has(std::size_t{2} * cardinality)) return refuse_set("an array container is cut short");
  std::uint64_t previous = 0;
  for (std::uint32_t i = 0; i < cardinality; ++i) {
    const std::uint64_t v = in.take<2>();
    if (i > 0 && v <= previous) return refuse_set("the values of an array container are out of order or repeated");
    previous = v;
  }
  return {};
}

std::expected<void, std::string> check_bitset(Bytes& in, std::uint32_t cardinality) {
  if (!in.has(kBitsetBytes)) return refuse_set("a bitset container is cut short");
  std::uint64_t ones = 0;
  for (std::size_t i = 0; i < kBitsetBytes / 8; ++i) ones += static_cast<std::uint64_t>(std::popcount(in.take<8>()));
  if (ones != cardinality) return refuse_set("a bitset container holds a number of values other than its cardinality");
  return {};
}

std::expected<void, std::string> check_runs(Bytes& in, std::uint32_t cardinality) {
  if (!in.has(2)) return refuse_set("a run container is cut short");
  const auto runs = static_cast<std::size_t>(in.take<2>());
  if (!in.has(4 * runs)) return refuse_set("a run container is cut short");
  std::uint64_t values = 0;
  std::uint64_t last = 0;  // the last value of the previous run
  for (std::size_t i = 0; i < runs; ++i) {
    const std::uint64_t start = in.take<2>();
    const std::uint64_t end = start + in.take<2>();
    if (end > 0xFFFF) return refuse_set("a run container's run passes 65535");
    if (i > 0 && start <= last + 1) return refuse_set("the runs of a run container overlap, touch or are out of order");
    values += end - start + 1;
    last = end;
  }
  if (values != cardinality) return refuse_set("a run container holds a number of values other than its cardinality");
  return {};
}

// Walks one 32-bit bitmap in the portable format from the cursor; leaves the cursor after it.
// Returns the number of containers.
std::expected<std::uint32_t, std::string> check_bitmap(Bytes& in) {
  const std::size_t start = in.pos();
  if (!in.has(4)) return refuse_set("a group is cut short");
  const auto cookie = static_cast<std::uint32_t>(in.take<4>());
  std::uint32_t count = 0;
  bool has_runs = false;
  std::size_t run_flags = 0;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    count = (cookie >> 16) + 1;
    run_flags = in.pos();
    if (!in.has((count + 7) / 8)) return refuse_set("a group is cut short");
    in.skip((count + 7) / 8);
  } else if (cookie == kCookieNoRuns) {
    if (!in.has(4)) return refuse_set("a group is cut short");
    const std::uint64_t n = in.take<4>();
    if (n > kMaxContainers) return refuse_set(fmt::format("a group claims {} containers, more than 65536", n));
    count = static_cast<std::uint32_t>(n);
  } else {
    return refuse_set(fmt::format("unknown cookie value {}", cookie));
  }

  if (!in.has(std::size_t{4} * count)) return refuse_set("a group is cut short");
  const std::size_t header = in.pos();
  in.skip(std::size_t{4} * count);
  std::size_t offsets = 0;
  const bool has_offsets = !has_runs || count >= kNoOffsetThreshold;
  if (has_offsets) {
    if (!in.has(std::size_t{4} * count)) return refuse_set("a group is cut short");
    offsets = in.pos();
    in.skip(std::size_t{4} * count);
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t key = in.peek_at<2>(header + std::size_t{4} * i);
    if (i > 0 && key <= in.peek_at<2>(header + std::size_t{4} * (i - 1)))
      return refuse_set("container keys are out of order");
    const auto cardinality = static_cast<std::uint32_t>(in.peek_at<2>(header + std::size_t{4} * i + 2) + 1);
    if (has_offsets && in.peek_at<4>(offsets + std::size_t{4} * i) != in.pos() - start)
      return refuse_set("a container's offset does not match its place");
    const bool run = has_runs && ((in.peek_at<1>(run_flags + i / 8) >> (i % 8)) & 1) != 0;
    std::expected<void, std::string> checked;
    if (run)
      checked = check_runs(in, cardinality);
    else if (cardinality <= kMaxArrayCardinality)
      checked = check_array(in, cardinality);
    else
      checked = check_bitset(in, cardinality);
    if (!checked) return std::unexpected(std::move(checked).error());
  }
  return count;
}

// The group as it is written: with an array container up to 4096 values and a bitset above, as
// inserting the ids one by one makes them, so that equal sets give equal bytes whatever they were
// read from. A group with run containers is copied into `copy` without them; runs are kept in
// memory, where they are smaller, and come only from outside bytes or a container filled whole.
//
// The bitmap library (0.2.66) writes past the array it makes of a run container that holds 65535
// of its container and at most 4096 values: its loop over a run's values wraps at 65535. So the
// last value of every container is taken out for the conversion and put back into what it made.
const Roaring& written_form(const Roaring& group, std::optional<Roaring>& copy) {
  roaring_statistics_t stats;
  roaring_bitmap_statistics(&group.roaring, &stats);
  if (stats.n_run_containers == 0) return group;
  std::vector<std::uint32_t> container_tops;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&group.roaring, &it);
  while (it.has_value) {
    const std::uint32_t top = it.current_value | 0xFFFF;
    if (group.contains(top)) container_tops.push_back(top);
    if (top == 0xFFFF'FFFFu) break;
    roaring_move_uint32_iterator_equalorlarger(&it, top + 1);
  }
  copy.emplace(group);
  for (const std::uint32_t top : container_tops) copy->remove(top);
  copy->removeRunCompression();
  for (const std::uint32_t top : container_tops) copy->add(top);
  return *copy;
}

// The end of the container of `ids` (ascending, of one group) that starts at `at`: the first id
// after it whose low half has other top 16 bits, found by halving rather than by a walk.
std::size_t container_end(std::span<const std::uint64_t> ids, std::size_t at) {
  const std::uint32_t key = low_of(ids[at]) >> 16;
  const auto end = std::partition_point(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end(),
                                        [key](std::uint64_t id) { return (low_of(id) >> 16) == key; });
  return static_cast<std::size_t>(end - ids.begin());
}

// One group's 32-bit bitmap in the portable format without runs, as `Roaring::write` gives it for
// the ids of one high half built id by id: the cookie, the container count, each container's key
// and cardinality less one, each container's offset from the bitmap's start, then the containers
// (an array of 16-bit values up to 4096 values, a bitset of 1024 64-bit words above). The
// containers are counted and measured first, so that the bitmap is written in place into room
// made for it at once rather than a byte at a time.
void append_group_bitmap(std::span<const std::uint64_t> ids, std::string& out) {
  std::size_t count = 0;
  std::size_t data_bytes = 0;
  for (std::size_t at = 0; at < ids.size(); ++count) {
    const std::size_t end = container_end(ids, at);
    data_bytes += end - at <= kMaxArrayCardinality ? 2 * (end - at) : kBitsetBytes;
    at = end;
  }
  const std::size_t base = out.size();
  // Zero-filled, so that a bitset's bits are only ever set.
  out.resize(base + 8 + 8 * count + data_bytes);
  char* const bitmap = out.data() + base;
  le::store(bitmap, kCookieNoRuns, 4);
  le::store(bitmap + 4, count, 4);
  char* const headers = bitmap + 8;
  char* const offsets = headers + 4 * count;
  std::size_t offset = 8 + 8 * count;
  std::size_t at = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t end = container_end(ids, at);
    const std::size_t cardinality = end - at;
    le::store(headers + 4 * c, low_of(ids[at]) >> 16, 2);
    le::store(headers + 4 * c + 2, cardinality - 1, 2);
    le::store(offsets + 4 * c, offset, 4);
    char* const values = bitmap + offset;
    if (cardinality <= kMaxArrayCardinality) {
      for (std::size_t i = at; i < end; ++i) le::store(values + 2 * (i - at), low_of(ids[i]) & 0xFFFF, 2);
      offset += 2 * cardinality;
    } else {
      // The 64-bit words little-endian: value v is bit v % 8 of byte v / 8.
      for (std::size_t i = at; i < end; ++i) {
        const std::uint32_t v = low_of(ids[i]) & 0xFFFF;
        values[v >> 3] = static_cast<char>(static_cast<unsigned char>(values[v >> 3]) | (1u << (v & 7)));
      }
      offset += kBitsetBytes;
    }
    at = end;
  }
}

}  // namespace

void RecordIdSet::serialize_ascending_to(std::span<const std::uint64_t> ids, std::string& out) {
  const std::size_t count_at = out.size();
  le::append(out, 0, 8);
  std::uint64_t groups = 0;
  for (std::size_t at = 0; at < ids.size();) {
    const std::uint32_t high = high_of(ids[at]);
    const std::size_t end = static_cast<std::size_t>(
        std::partition_point(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end(),
                             [high](std::uint64_t id) { return high_of(id) == high; }) -
        ids.begin());
    le::append(out, high, 4);
    append_group_bitmap(ids.subspan(at, end - at), out);
    ++groups;
    at = end;
  }
  le::store(out.data() + count_at, groups, 8);
}

RecordIdSet::RecordIdSet() noexcept = default;

RecordIdSet::RecordIdSet(std::initializer_list<std::uint64_t> ids) {
  for (std::uint64_t id : ids) insert(id);
}

RecordIdSet::RecordIdSet(const RecordIdSet& other)
    : groups_(other.groups_ ? std::make_unique<Groups>(*other.groups_) : nullptr) {}

RecordIdSet::RecordIdSet(RecordIdSet&& other) noexcept = default;

RecordIdSet& RecordIdSet::operator=(const RecordIdSet& other) {
  if (this != &other) groups_ = other.groups_ ? std::make_unique<Groups>(*other.groups_) : nullptr;
  return *this;
}

RecordIdSet& RecordIdSet::operator=(RecordIdSet&& other) noexcept = default;

RecordIdSet::~RecordIdSet() = default;

bool RecordIdSet::insert(std::uint64_t id) {
  if (!groups_) groups_ = std::make_unique<Groups>();
  return groups_->by_high[high_of(id)].addChecked(low_of(id));
}

void RecordIdSet::insert_many(std::span<const std::uint64_t> ids) {
  std::vector<std::uint32_t> lows;
  for (std::size_t at = 0; at < ids.size();) {
    const std::uint32_t high = high_of(ids[at]);
    lows.clear();
    for (; at < ids.size() && high_of(ids[at]) == high; ++at) lows.push_back(low_of(ids[at]));
    if (!groups_) groups_ = std::make_unique<Groups>();
    groups_->by_high[high].addMany(lows.size(), lows.data());
  }
}

bool RecordIdSet::erase(std::uint64_t id) {
  if (!groups_) return false;
  auto it = groups_->by_high.find(high_of(id));
  if (it == groups_->by_high.end() || !it->second.removeChecked(low_of(id))) return false;
  if (it->second.isEmpty()) groups_->by_high.erase(it);
  if (groups_->by_high.empty()) groups_.reset();
  return true;
}

bool RecordIdSet::contains(std::uint64_t id) const noexcept {
  if (!groups_) return false;
  auto it = groups_->by_high.find(high_of(id));
  return it != groups_->by_high.end() && it->second.contains(low_of(id));
}

bool RecordIdSet::empty() const noexcept { return !groups_; }

std::uint64_t RecordIdSet::size() const noexcept {
  std::uint64_t n = 0;
  if (groups_)
    for (const auto& [high, group] : groups_->by_high) n += group.cardinality();
  return n;
}

std::uint64_t RecordIdSet::count_in_range(std::uint64_t lo, std::uint64_t hi) const noexcept {
  if (!groups_ || lo > hi) return 0;
  std::uint64_t n = 0;
  const auto last_high = high_of(hi);
  for (auto it = groups_->by_high.lower_bound(high_of(lo)); it != groups_->by_high.end() && it->first <= last_high;
       ++it) {
    const std::uint32_t from = it->first == high_of(lo) ? low_of(lo) : 0;
    const std::uint32_t to = it->first == last_high ? low_of(hi) : 0xFFFF'FFFFu;
    // rank(x) counts the members up to x inclusive.
    n += it->second.rank(to) - (from == 0 ? 0 : it->second.rank(from - 1));
  }
  return n;
}

std::vector<std::uint64_t> RecordIdSet::ids_in_range(std::uint64_t lo, std::uint64_t hi) const {
  std::vector<std::uint64_t> out;
  if (!groups_ || lo > hi) return out;
  for (auto it = groups_->by_high.lower_bound(high_of(lo)); it != groups_->by_high.end() && it->first <= high_of(hi);
       ++it) {
    const std::uint64_t base = std::uint64_t{it->first} << 32;
    auto bit = it->second.begin();
    if (it->first == high_of(lo)) bit.equalorlarger(low_of(lo));
    for (; bit != it->second.end(); ++bit) {
      const std::uint64_t id = base | *bit;
      if (id > hi) return out;
      out.push_back(id);
    }
  }
  return out;
}

std::vector<std::uint64_t> RecordIdSet::ids() const {
  std::vector<std::uint64_t> out;
  if (!groups_) return out;
  out.reserve(size());
  for (const auto& [high, group] : groups_->by_high) {
    const std::uint64_t base = std::uint64_t{high} << 32;
    for (std::uint32_t low : group) out.push_back(base | low);
  }
  return out;
}

RecordIdSet& RecordIdSet::operator|=(const RecordIdSet& other) {
  if (!other.groups_ || this == &other) return *this;
  if (!groups_) groups_ = std::make_unique<Groups>();
  for (const auto& [high, group] : other.groups_->by_high) groups_->by_high[high] |= group;
  return *this;
}

RecordIdSet& RecordIdSet::operator&=(const RecordIdSet& other) {
  if (!groups_ || this == &other) return *this;
  if (!other.groups_) {
    groups_.reset();
    return *this;
  }
  // Empty groups are never kept: equality and the serialization count on it.
  auto& mine = groups_->by_high;
  for (auto it = mine.begin(); it != mine.end();) {
    const auto theirs = other.groups_->by_high.find(it->first);
    if (theirs != other.groups_->by_high.end()) it->second &= theirs->second;
    if (theirs == other.groups_->by_high.end() || it->second.isEmpty())
      it = mine.erase(it);
    else
      ++it;
  }
  if (mine.empty()) groups_.reset();
  return *this;
}

std::size_t RecordIdSet::serialized_size() const {
  std::size_t n = 8;
  if (groups_)
    for (const auto& [high, group] : groups_->by_high) {
      std::optional<Roaring> copy;
      n += 4 + written_form(group, copy).getSizeInBytes(true);
    }
  return n;
}

std::size_t RecordIdSet::held_serialized_size() const noexcept {
  std::size_t n = 8;
  if (groups_)
    for (const auto& [high, group] : groups_->by_high) n += 4 + group.getSizeInBytes(true);
  return n;
}

void RecordIdSet::serialize_to(std::string& out) const {
  le::append(out, groups_ ? groups_->by_high.size() : 0, 8);
  if (!groups_) return;
  for (const auto& [high, group] : groups_->by_high) {
    std::optional<Roaring> copy;
    const Roaring& written = written_form(group, copy);
    le::append(out, high, 4);
    const std::size_t at = out.size();
    out.resize(at + written.getSizeInBytes(true));
    out.resize(at + written.write(out.data() + at, true));
  }
}

std::string RecordIdSet::serialize() const {
  std::string out;
  serialize_to(out);
  return out;
}

namespace {

// Checks every group of a serialized set, handing each to `take` (its high half and where its
// bitmap lies in `in`) once it passed.
template <class Take>
std::expected<void, std::string> check_groups(Bytes& in, Take take) {
  if (!in.has(8)) return refuse_set("a record-id set needs at least 8 bytes");
  const std::uint64_t count = in.take<8>();
  if (count > in.left() / kMinGroupBytes)
    return refuse_set(fmt::format("{} groups cannot fit in {} bytes", count, in.left()));
  std::uint32_t previous = 0;
  for (std::uint64_t g = 0; g < count; ++g) {
    if (!in.has(4)) return refuse_set("a group is cut short");
    const auto high = static_cast<std::uint32_t>(in.take<4>());
    if (g > 0 && high <= previous) return refuse_set("group keys are out of order");
    previous = high;
    const std::size_t from = in.pos();
    auto containers = check_bitmap(in);
    if (!containers) return std::unexpected(std::move(containers).error());
    take(high, from, in.pos());
  }
  if (in.left() != 0) return refuse_set(fmt::format("{} trailing bytes after the record-id set", in.left()));
  return {};
}

}  // namespace

std::expected<void, std::string> RecordIdSet::check_serialized(std::string_view bytes) {
  Bytes in(bytes);
  return check_groups(in, [](std::uint32_t, std::size_t, std::size_t) {});
}

std::expected<RecordIdSet, std::string> RecordIdSet::deserialize(std::string_view bytes) {
  // Every group is checked before any is handed to the bitmap library, whose own reader bounds
  // the bytes it reads but trusts the containers' contents.
  struct Span {
    std::uint32_t high;
    std::size_t from, to;
  };
  std::vector<Span> spans;
  Bytes in(bytes);
  auto checked = check_groups(in, [&](std::uint32_t high, std::size_t from, std::size_t to) {
    spans.push_back({high, from, to});
  });
  if (!checked) return std::unexpected(std::move(checked).error());

  RecordIdSet set;
  for (const Span& span : spans) {
    const std::string_view group = in.view(span.from, span.to);
    roaring_bitmap_t* read = roaring_bitmap_portable_deserialize_safe(group.data(), group.size());
    if (read == nullptr) return refuse_set("a group could not be read");
    Roaring bitmap(read);
    if (bitmap.isEmpty()) continue;  // an empty group adds nothing
    if (!set.groups_) set.groups_ = std::make_unique<Groups>();
    set.groups_->by_high.emplace_hint(set.groups_->by_high.end(), span.high, std::move(bitmap));
  }
  return set;
}

bool operator==(const RecordIdSet& a, const RecordIdSet& b) noexcept {
  if (!a.groups_ || !b.groups_) return !a.groups_ && !b.groups_;
  return a.groups_->by_high == b.groups_->by_high;
}

}  // namespace tabrix::core
