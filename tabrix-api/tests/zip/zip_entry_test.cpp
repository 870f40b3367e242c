// The streaming ZIP writer's entries: names that would leave the folder, and the local header's
// bytes.
#include "zip/zip_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::api::zip_entry_test {
namespace {

TEST(ZipEntryName, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // A name must have 1 to 1024 bytes, no leading slash, no backslash, no colon and no segment that
  // is exactly `..`. Dots within a longer segment pass, as in `..a` or `c..`, and so do empty and
  // `.` segments.
  const Case cases[] = {
      {"", false},
      {"/x", false},
      {"a\\b", false},
      {"..", false},
      {"a/../b", false},
      {"a/..", false},
      {std::string(1025, 'n'), false},
      {std::string(1024, 'n'), true},
      {"datasets/sales.csv", true},
      {"./a//b", true},
      {"a/..b/c..", true},
      {"/a", false},
      {"C:/x", false},
      {"a:b", false},
      {"a//b", true},
      {"a/./b", true},
      {"..a", true},
      {"dir/", true},
  };
  for (const Case& c : cases) {
    auto checked = check_zip_entry_name(c.name);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name.substr(0, 40);
    if (checked) {
      // An accepted name comes back unchanged: `./a//b` is not shortened to `a/b`.
      EXPECT_EQ(*checked, c.name);
    } else {
      EXPECT_EQ(checked.error().kind, ZipErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().message, "bad zip entry name '" + c.name + "'");
    }
  }
}

TEST(ZipLocalHeader, FieldsAreLittleEndianAndADescriptorZeroesTheSums) {
  const std::string plain = zip_local_header(0x6a21, 0x58a1, {"a/b.csv", 0, 0xdeadbeef, 300});
  // The length is given because the literal holds zero bytes, and the name is a literal of its own
  // because `\x00a` would be read as one hex escape. 37 is the 30 fixed bytes plus the 7 of
  // `a/b.csv`.
  const std::string expected_plain("PK\x03\x04\x14\x00\x00\x00\x00\x00\x21\x6a\xa1\x58\xef\xbe\xad\xde"
                                   "\x2c\x01\x00\x00\x2c\x01\x00\x00\x07\x00\x00\x00" "a/b.csv",
                                   37);
  EXPECT_EQ(plain, expected_plain);
  // The same checksum and size are passed as above, yet the descriptor flag alone makes the header
  // carry zeros.
  const std::string described =
      zip_local_header(0x6a21, 0x58a1, {"x", qvrr::zip::kFlagDataDescriptor, 0xdeadbeef, 300});
  const std::string expected_described("PK\x03\x04\x14\x00\x08\x00\x00\x00\x21\x6a\xa1\x58"
                                       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00" "x",
                                       31);
  EXPECT_EQ(described, expected_described);
}

}  // namespace
}  // namespace tabrix::api::zip_entry_test
