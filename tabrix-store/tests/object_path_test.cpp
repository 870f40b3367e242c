/*
 * Checks how object names and content versions are formed, on plain values without any store.
 * Outside text becomes a path by lenient conversion, which escapes what it cannot keep, while
 * strict reading refuses such text; the two must agree on converted paths. Versions are checked as
 * texts derived from an object's bytes, or as passed on from the store.
 */
#include "tabrix-store/object_path.hpp"

#include <gtest/gtest.h>

#include "tabrix-store/object_version.hpp"

namespace tabrix::store {
namespace {

// Empty segments are dropped, and a segment that is just one or two dots is escaped, though "..."
// is kept. A percent sign is itself escaped, so "%2E%2E" becomes "%252E%252E" and cannot be
// confused with a converted "..".
TEST(ObjectPath, LenientConversionOfOutsideTexts) {
  struct Case {
    std::string_view text;
    std::string_view path;
  } cases[] = {
      {"u7/catalog.json", "u7/catalog.json"},
      {"u7//a/", "u7/a"},
      {"/etc/passwd", "etc/passwd"},
      {"", ""},
      {"/", ""},
      {"..", "%2E%2E"},
      {"a/../../b", "a/%2E%2E/%2E%2E/b"},
      {"./x", "%2E/x"},
      {"...", "..."},
      {"%2E%2E", "%252E%252E"},
      {"a b:c", "a b:c"},
      {"q?#%*<>[]\\^`{|}~\"", "q%3F%23%25%2A%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7E%22"},
      {std::string_view("\x01\x1f\x7f", 3), "%01%1F%7F"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectPath::from_text(c.text).as_str(), c.path) << c.text;
    // A converted path reads back as itself, so listings and gets agree on names.
    EXPECT_EQ(ObjectPath::parse(c.path).value(), ObjectPath::from_text(c.text)) << c.text;
  }
}

TEST(ObjectPath, StrictReadingRefusesWhatCouldClimbOrHide) {
  for (std::string_view bad : {"..", "a/..", "./a", "/a", "a/", "a//b", "a?b", "a\\b", "\xc3\xa9"})
    EXPECT_FALSE(ObjectPath::parse(bad).has_value()) << bad;
  for (std::string_view good : {"a", "a/b.json", "%2E%2E", "u7/x%25y", "...", "a b"})
    EXPECT_TRUE(ObjectPath::parse(good).has_value()) << good;
}

TEST(ObjectPath, PrefixesAreWholeSegments) {
  auto p = ObjectPath::from_text("a/b/c");
  EXPECT_TRUE(p.starts_with(ObjectPath()));
  EXPECT_TRUE(p.starts_with(ObjectPath::from_text("a/b")));
  EXPECT_TRUE(p.starts_with(p));
  // Compared as plain text, "a/bc" would start with "a/b".
  EXPECT_FALSE(ObjectPath::from_text("a/bc").starts_with(ObjectPath::from_text("a/b")));
  EXPECT_EQ(p.filename(), "c");
  EXPECT_EQ(p.child("..").as_str(), "a/b/c/%2E%2E");
  // A child is one segment, whatever its text holds.
  for (const auto& [text, path] : {std::pair{"x/../..", "a/b/c/x%2F..%2F.."}, {"/", "a/b/c/%2F"}, {"../", "a/b/c/..%2F"}}) {
    EXPECT_EQ(p.child(text).as_str(), path) << text;
    EXPECT_EQ(ObjectPath::parse(path).value(), p.child(text)) << text;
    // The three segments of the parent and one more, even for a text holding slashes.
    EXPECT_EQ(p.child(text).segments().size(), 4u) << text;
  }
  EXPECT_LT(ObjectPath::from_text("u7/b"), ObjectPath::from_text("u7/b/c"));
}

TEST(ContentEtag, KnownVectorsAndLengths) {
  EXPECT_EQ(content_etag(""), "cbf29ce484222325-0");
  EXPECT_EQ(content_etag("abc"), "e71fa2190541574b-3");
  EXPECT_EQ(content_etag("{}"), "08f44b07b5901a25-2");
  // The tag is 16 hex digits, a hyphen and the length in bytes, so position 17 starts the length.
  // The zero byte counts, hence 2.
  EXPECT_EQ(content_etag(std::string("a\0", 2)).substr(17), "2");
}

TEST(ContentEtag, RoutedVersionsComeFromTheBytesMemoryVersionsPassThrough) {
  // The tag and version handed in are ignored for a routed store; only "abc" decides the result.
  EXPECT_EQ(put_result_etag(StoreKind::Routed, "abc", "whatever", "v9"),
            (ObjectVersion{"e71fa2190541574b-3", std::nullopt}));
  EXPECT_EQ(put_result_etag(StoreKind::Memory, "abc", "7", std::nullopt), (ObjectVersion{"7", std::nullopt}));
  EXPECT_EQ(put_result_etag(StoreKind::Memory, "abc", std::nullopt, std::nullopt), ObjectVersion{});
}

}  // namespace
}  // namespace tabrix::store
