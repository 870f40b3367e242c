// Record variants, flattened records, lists and whole numbers as the readers of buffered content
// take them: a tagged value's members are held aside first, so refusals carry no position and a
// member given twice is seen as such.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_buffered;

// One input and its expected result. A row needs no flag for success, because a refusal is shown
// by its message and a good read by the value written back as JSON.
struct BufferedCase {
  // A plain function pointer lets one table mix target types, since each from_buffered instance
  // has the same signature.
  std::string (*read)(std::string_view);
  std::string text;
  // Compared as exact text, so member order and filled-in defaults count: a schedule given with
  // `kind` last is expected back with `kind` first.
  std::string shown;
};

// In the array form the first element is the tag and the rest are the members in order. Lengths
// leave out the tag: `["daily","07:00"]` has length 1 where 2 are needed. For a missing element
// the number is its index, not the count given, so `["table"]` reports 2 after its two optional
// ids were taken as absent.
TEST(BufferedVariantReaders, RecordRulesOfVariants) {
  // The tags are listed in the order of their variants and match in exact case, which is why
  // `Daily` is refused. A number as the tag is checked as an index, so 5 is just past the last of
  // the five.
  const std::string five_tags = "expected one of `manual`, `onChange`, `every`, `daily`, `weekly`";
  // The number rows separate wrong type from wrong value. -1 is a whole number outside u64, so its
  // value is refused. 5.0 is refused as floating point although it has no fraction, and
  // 123456789012345678901 exceeds the u64 maximum of 18446744073709551615, so it is held as
  // floating point and refused by type.
  const BufferedCase cases[] = {
      {from_buffered<Schedule>, R"({"kind":"daily","at":"07:00","tz":"UTC","other":{"x":[1]}})",
       R"({"kind":"daily","at":"07:00","tz":"UTC"})"},
      {from_buffered<Schedule>, R"(["daily","07:00","UTC"])", R"({"kind":"daily","at":"07:00","tz":"UTC"})"},
      {from_buffered<Schedule>, R"({"at":"07:00","tz":"UTC","kind":"daily"})", R"({"kind":"daily","at":"07:00","tz":"UTC"})"},
      {from_buffered<Schedule>, R"(["daily","07:00"])",
       "invalid length 1, expected struct variant Schedule::Daily with 2 elements"},
      {from_buffered<Schedule>, R"(["daily","07:00","UTC",5])", "invalid length 3, expected 2 elements in sequence"},
      {from_buffered<Schedule>, R"({"kind":"daily","at":"07:00","at":"07:00","tz":"UTC"})", "duplicate field `at`"},
      {from_buffered<Schedule>, R"({"kind":"daily","at":"07:00"})", "missing field `tz`"},
      {from_buffered<Schedule>, R"({"kind":"daily"})", "missing field `at`"},
      {from_buffered<Schedule>, R"({"kind":"daily","kind":"daily","at":"a","tz":"b"})", "duplicate field `kind`"},
      {from_buffered<Schedule>, R"({"at":"07:00"})", "missing field `kind`"},
      {from_buffered<Schedule>, "[]", "missing field `kind`"},
      {from_buffered<Schedule>, R"({"kind":"Daily"})", "unknown variant `Daily`, " + five_tags},
      {from_buffered<Schedule>, R"({"kind":"manual"})", R"({"kind":"manual"})"},
      {from_buffered<Schedule>, R"({"kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {from_buffered<Schedule>, R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {from_buffered<Schedule>, R"({"kind":"every","interval":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {from_buffered<Schedule>, R"({"kind":"every","interval":123456789012345678901})",
       "invalid type: floating point `1.2345678901234568e20`, expected u64"},
      {from_buffered<Schedule>, R"({"kind":"onChange","debounce":-1})", "invalid value: integer `-1`, expected u64"},
      {from_buffered<Schedule>, R"({"kind":"weekly","at":"07:00","tz":"UTC","days":null})",
       "invalid type: null, expected a sequence"},
      {from_buffered<Schedule>, R"({"kind":"weekly","at":"07:00","tz":"UTC","days":[]})",
       R"({"kind":"weekly","at":"07:00","tz":"UTC","days":[]})"},
      {from_buffered<Schedule>, R"({"kind":"weekly","at":"07:00","tz":"UTC","days":["mon","tue",3]})",
       "invalid type: integer `3`, expected a string"},
      {from_buffered<Schedule>, R"({"kind":"daily","at":null,"tz":"UTC"})", "invalid type: null, expected a string"},
      {from_buffered<Schedule>, "5", "invalid type: integer `5`, expected internally tagged enum Schedule"},
      {from_buffered<WriteTarget>, R"({"kind":"replay","replayQueryId":5})",
       R"({"kind":"replay","replayQueryId":5,"name":""})"},
      {from_buffered<WriteTarget>, R"(["replay",5])", R"({"kind":"replay","replayQueryId":5,"name":""})"},
      {from_buffered<WriteTarget>, R"({"kind":"replay","replayQueryId":5,"folder":null})",
       R"({"kind":"replay","replayQueryId":5,"name":""})"},
      {from_buffered<WriteTarget>, R"(["table"])",
       "invalid length 2, expected struct variant WriteTarget::Table with 3 elements"},
      {from_buffered<WriteTarget>, R"(["text",null,null])",
       "invalid length 2, expected struct variant WriteTarget::Text with 4 elements"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows all failing rows, each with its input.
  for (const BufferedCase& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// The connection's settings, such as `host` and `port`, stand beside its name instead of in a
// nested object. Such a record is read by member names only, so the array form is refused
// outright.
TEST(BufferedVariantReaders, FlattenedConnectionAndPort) {
  // Left without its closing brace so that a row can add members and close the object itself. It
  // also begins the expected output of the row that succeeds.
  const std::string head = R"({"connectionId":"c1","name":"Sales","sourceType":"mysql")";
  // 65535 is the largest u16 and is accepted; 65536 is one too many. The accepted row also shows
  // that an unknown member is dropped and that absent settings come back with their defaults. The
  // last row gives `name` twice because `head` already holds it.
  const BufferedCase cases[] = {
      {from_buffered<PortableConnection>, R"(["c1","Sales"])",
       "invalid type: sequence, expected struct PortableConnection"},
      {from_buffered<PortableConnection>, head + R"(,"port":65535,"unknown":[1]})",
       head + R"(,"host":"","port":65535,"database":"","tls":{"mode":""},"odbc":{},"timeZone":""})"},
      {from_buffered<PortableConnection>, head + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
      {from_buffered<PortableConnection>, R"({"name":"Sales","sourceType":"mysql"})", "missing field `connectionId`"},
      {from_buffered<PortableConnection>, head + R"(,"name":"Other"})", "duplicate field `name`"},
  };
  for (const BufferedCase& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tabrix::core
