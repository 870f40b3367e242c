#include "tabrix-core/json/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tabrix::core::json {
namespace {

// Objects up to this size find a repeated key by scanning their members; larger ones look for
// repeats once, after their last member, so that a wide object costs n log n and not n².
constexpr std::size_t kScanLimit = 16;

// Moves the members from `base` to the top of `stack` into an object, popping them: the first of
// equal keys keeps its place and takes the value of the last.
Object take_members(std::vector<Member>& stack, std::size_t base) {
  const std::span<Member> members(stack.data() + base, stack.size() - base);
  Object object;
  object.reserve(members.size());
  if (members.size() <= kScanLimit) {
    for (Member& m : members) object.insert(std::move(m.name), std::move(m.value));
  } else {
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].name.view() < members[b].name.view(); });
    std::vector<bool> dropped(members.size());
    for (std::size_t g = 0; g < order.size();) {
      std::size_t e = g + 1;
      while (e < order.size() && members[order[e]].name.view() == members[order[g]].name.view()) ++e;
      if (e - g > 1) {
        members[order[g]].value = std::move(members[order[e - 1]].value);
        for (std::size_t k = g + 1; k < e; ++k) dropped[order[k]] = true;
      }
      g = e;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!dropped[i]) object.push_back_unchecked(std::move(members[i].name), std::move(members[i].value));
    }
  }
  stack.resize(base);
  return object;
}

// The elements and members of the containers being read, one stack for all levels: a container's
// own are on top while it is open, and move into a vector of exactly their number when it closes,
// so that each container allocates once however it grew.
struct Stacks {
  std::vector<Value> elements;
  std::vector<Member> members;
  bool keep_repeated_keys = false;
  // False when the value is only checked: the scanner sees the same calls in the same order, so
  // the same errors come at the same places, but nothing is kept.
  bool build = true;
};

std::expected<Value, Error> read_any(Scanner& s, Stacks& stacks);

std::expected<Value, Error> read_array(Scanner& s, Stacks& stacks) {
  if (auto entered = s.enter(); !entered) return std::unexpected(std::move(entered.error()));
  const std::size_t base = stacks.elements.size();
  for (auto more = s.first_element();; more = s.next_element()) {
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto element = read_any(s, stacks);
    if (!element) return element;
    if (stacks.build) stacks.elements.push_back(std::move(*element));
  }
  s.leave();
  if (!stacks.build) return Value();
  Array array;
  array.reserve(stacks.elements.size() - base);
  for (std::size_t i = base; i < stacks.elements.size(); ++i) array.push_back(std::move(stacks.elements[i]));
  stacks.elements.resize(base);
  return Value(std::move(array));
}

std::expected<Value, Error> read_object(Scanner& s, Stacks& stacks) {
  if (auto entered = s.enter(); !entered) return std::unexpected(std::move(entered.error()));
  const std::size_t base = stacks.members.size();
  for (auto more = s.first_member();; more = s.next_member()) {
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = s.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    // Before the value: reading it may reuse the scratch buffer.
    Name name = stacks.build ? Name(*key) : Name();
    if (auto colon = s.member_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto value = read_any(s, stacks);
    if (!value) return value;
    if (stacks.build) stacks.members.push_back(Member{std::move(name), std::move(*value)});
  }
  s.leave();
  if (!stacks.build) return Value();
  if (stacks.keep_repeated_keys) {
    Object object;
    object.reserve(stacks.members.size() - base);
    for (std::size_t i = base; i < stacks.members.size(); ++i)
      object.push_back_unchecked(std::move(stacks.members[i].name), std::move(stacks.members[i].value));
    stacks.members.resize(base);
    return Value(std::move(object));
  }
  return Value(take_members(stacks.members, base));
}

std::expected<Value, Error> read_any(Scanner& s, Stacks& stacks) {
  switch (s.peek()) {
    case '"': {
      auto text = s.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      if (!stacks.build) return Value();
      return Value(*text);
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto number = s.read_number();
      if (!number) return std::unexpected(std::move(number.error()));
      return number_value(*number);
    }
    case 't':
      if (auto r = s.read_literal("true"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      if (auto r = s.read_literal("false"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    case 'n':
      if (auto r = s.read_literal("null"); !r) return std::unexpected(std::move(r.error()));
      return Value(nullptr);
    case '[': return read_array(s, stacks);
    case '{': return read_object(s, stacks);
    default: return std::unexpected(s.error_expected_value());
  }
}

}  // namespace

std::expected<Value, Error> read_value(Scanner& s) {
  Stacks stacks;
  return read_any(s, stacks);
}

std::expected<Value, Error> read_buffered_value(Scanner& s) {
  Stacks stacks;
  stacks.keep_repeated_keys = true;
  return read_any(s, stacks);
}

std::expected<void, Error> check_value(Scanner& s) {
  Stacks stacks;
  stacks.build = false;
  if (auto checked = read_any(s, stacks); !checked) return std::unexpected(std::move(checked.error()));
  return {};
}

namespace {

template <class Read>
std::expected<Value, Error> parse_whole(std::string_view text, Read read) {
  Scanner s(text);
  auto value = read(s);
  if (!value) return value;
  if (auto end = s.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace

std::expected<Value, Error> parse_value(std::string_view text) {
  return parse_whole(text, [](Scanner& s) { return read_value(s); });
}

std::expected<Value, Error> parse_buffered_value(std::string_view text) {
  return parse_whole(text, [](Scanner& s) { return read_buffered_value(s); });
}

}  // namespace tabrix::core::json
