// The value's storage: texts on either side of the in-place limit, containers that grow and are
// copied, and the checking read that must fail exactly where the building read fails.
#include "tabrix-core/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tabrix-core/json/parse.hpp"

namespace tabrix::core::json {
namespace {

// Every length up to well past the in-place limits of a value (14) and a name (15), with a NUL and
// bytes above 127 inside.
std::string text_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i % 26 + (i % 5 == 1 ? 128 : 0));
  return s;
}

TEST(JsonValueStorage, TextsOfEveryLengthSurviveCopyMoveAndAssignment) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string s = text_of(n);
    Value copy;
    Name name_copy;
    {
      Value v(s);
      Name name(s);
      copy = v;
      name_copy = name;
      EXPECT_EQ(*v.if_text(), s) << n;
      EXPECT_EQ(name.view(), s) << n;
      Value moved(std::move(v));
      EXPECT_TRUE(v.is_null()) << n;
      EXPECT_EQ(*moved.if_text(), s) << n;
      moved = moved;  // NOLINT: self-assignment keeps the text
      EXPECT_EQ(*moved.if_text(), s) << n;
    }
    EXPECT_EQ(*copy.if_text(), s) << n;
    EXPECT_EQ(name_copy, std::string_view(s)) << n;
    EXPECT_EQ(copy, Value(s)) << n;
    EXPECT_NE(copy, Value(s + "x")) << n;
  }
}

TEST(JsonValueStorage, ArraysGrowAndCopyWithEveryKindInside) {
  const Value kinds[] = {nullptr, true, 7u, -7, 0.5, "short", text_of(30), Array{1, text_of(20)},
                         Object{{text_of(18), 1}, {"k", Array{}}}};
  Array a;
  for (std::size_t i = 0; i < 100; ++i) a.push_back(kinds[i % std::size(kinds)]);
  ASSERT_EQ(a.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(a[i], kinds[i % std::size(kinds)]) << i;
  Array b = a;
  EXPECT_EQ(b, a);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.back(), kinds[99 % std::size(kinds)]);
  a = std::move(b);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from array is empty
}

TEST(JsonValueStorage, ObjectsKeepOrderThroughEraseReplaceAndCopy) {
  Object o;
  for (int i = 0; i < 20; ++i) o.insert(text_of(static_cast<std::size_t>(i) + 10), i);
  EXPECT_TRUE(o.erase(text_of(12)));
  o.insert(text_of(15), "replaced");
  const Object copy = o;
  std::string order;
  for (const Member& m : copy) order += std::to_string(m.name.size()) + ",";
  EXPECT_EQ(order, "10,11,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,");
  EXPECT_EQ(*copy.find(text_of(15)), Value("replaced"));
  EXPECT_EQ(copy.find(text_of(12)), nullptr);
  EXPECT_EQ(copy, o);
}

// Names and texts past the in-place limits, so that the member moved holds heap blocks.
TEST(JsonValueStorage, SwapRemoveMovesTheLastMemberIntoThePlaceTaken) {
  auto name = [](char c) { return std::string(20, c); };
  auto text = [](char c) { return text_of(30) + c; };
  struct Case {
    char removed;
    bool present;
    std::string_view order;  // first letters of the names left, in order
  } cases[] = {
      {'a', true, "ebcd"}, {'c', true, "abed"}, {'e', true, "abcd"}, {'x', false, "abcde"},
  };
  for (const Case& c : cases) {
    Object o;
    for (char k : std::string_view("abcde")) o.insert(name(k), text(k));
    EXPECT_EQ(o.swap_remove(name(c.removed)), c.present) << c.removed;
    std::string order;
    for (const Member& m : o) {
      order += m.name.view().front();
      EXPECT_EQ(m.value, Value(text(m.name.view().front()))) << c.removed;
    }
    EXPECT_EQ(order, c.order) << c.removed;
    EXPECT_EQ(o.find(name(c.removed)), nullptr);
    o.insert(name('z'), 1);
    EXPECT_EQ((o.end() - 1)->name, std::string_view(name('z'))) << c.removed;
  }
  Object one{{name('a'), text('a')}};
  EXPECT_TRUE(one.swap_remove(name('a')));
  EXPECT_TRUE(one.empty());
  EXPECT_FALSE(one.swap_remove(name('a')));
}

// The checking read is held to the building read on good and bad documents alike: the same error
// at the same place, or success with the cursor at the same byte.
TEST(JsonCheckValue, FailsWhereReadValueFails) {
  const std::string deep(130, '[');
  const char* texts[] = {
      R"({"a":[1,2.5,-3,"x\u00e9\n"],"b":{"c":null,"c":true}} tail)",
      "[1e400]", "[-1e309, 1]", "{\"a\" 1}", "{\"a\":}", "[1,]", "\"\\u12\"", "\"\xC3\x28\"", "tru", "",
      "[1 2]", "{\"k\":[{}, [], {\"z\":[0]}]}", deep.c_str(), "[-]", "01",
  };
  for (const char* text : texts) {
    Scanner reading(text);
    Scanner checking(text);
    auto read = read_value(reading);
    auto checked = check_value(checking);
    ASSERT_EQ(read.has_value(), checked.has_value()) << text;
    if (read) {
      EXPECT_EQ(reading.cursor(), checking.cursor()) << text;
    } else {
      EXPECT_EQ(read.error().to_string(), checked.error().to_string()) << text;
    }
  }
}

}  // namespace
}  // namespace tabrix::core::json
