// The names of the stored enumerations and of the tags of tagged records: every list exactly as the
// documents and bus messages carry it, in its order, read by the one matching rule.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {
namespace {

using EnumNames = std::vector<std::string_view>;
using Read = std::expected<std::size_t, json::Error> (*)(std::string_view);

// A plain name read directly from text.
template <class E>
std::expected<std::size_t, json::Error> plain_text(std::string_view text) {
  // Returns the enumerator's number as its position, so the tests hold only while the enumerators
  // count up from 0 in the order of the listed names.
  auto r = json::read_json_text<E>(text);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::size_t>(*r);
}

// A plain name read from a copy of the value taken aside first, as a member of a tagged record.
template <class E>
std::expected<std::size_t, json::Error> plain_buffered(std::string_view text) {
  // Reads in two steps: the text is first copied into a held value, then the enumeration is read
  // from that copy. Text that is not a whole JSON value therefore fails in the first step, before
  // the enumeration's reader is reached.
  json::Scanner scanner(text);
  auto held = json::read_buffered_value(scanner);
  if (!held) return std::unexpected(held.error());
  // The Buffered kind picks the rules for copied values. They word refusals differently from
  // direct text, as `expected string or map`, and they carry no position.
  json::ValueSource s(*held, json::Source::Kind::Buffered);
  E out{};
  if (auto r = json::read_json(s, out); !r) return std::unexpected(r.error());
  return static_cast<std::size_t>(out);
}

// A tag read directly: `text` stands as the value of "kind" in an object with nothing else.
template <class U>
std::expected<std::size_t, json::Error> tag_text(std::string_view text) {
  // Doubled braces are literal ones to the formatter, so the text `"daily"` becomes
  // `{"kind":"daily"}`. The caller supplies the quotes itself, which lets the same helper place a
  // number, a list or nothing at all after the colon.
  auto r = json::read_json_text<U>(fmt::format(R"({{"kind":{}}})", text));
  if (!r) return std::unexpected(r.error());
  // The position is the index of the alternative chosen, so the record's alternatives must stand
  // in the order of the listed tags. A variant with required members of its own does not get this
  // far and comes back as a missing field.
  return r->index();
}

// One list of names with the ways to read it. The tests below loop over all of these, so a new
// enumeration needs only a row in the table.
struct Enumeration {
  // A label for failure messages; it need not be the type's name, as `ParameterSource` reads a
  // BindingValueSource.
  const char* name;
  // The order is part of the check: the name at index 2 must read as position 2, and refusals must
  // list the names in this same order.
  EnumNames names;
  Read read;                       // a plain name, or a tag, read directly from text
  // A null here also marks the row as a tag, and the tests branch on it to skip the object forms
  // that only plain names have.
  Read read_buffered = nullptr;    // a plain name from a buffered copy; none for tags
};

const std::vector<Enumeration>& enumerations() {
  // Built on first use and then shared by the tests, which only read it. The same words may stand
  // in two rows, as for BindingSourceKind and BindingSource, where one reads a plain name and the
  // other a tag.
  static const std::vector<Enumeration> all = {
      {"QueryRefreshMode", {"manual", "onChange", "hourly", "daily"}, plain_text<QueryRefreshMode>,
       plain_buffered<QueryRefreshMode>},
      {"ReplayArgKind", {"fixed", "input"}, plain_text<ReplayArgKind>, plain_buffered<ReplayArgKind>},
      {"CollisionMode", {"add", "overwrite"}, plain_text<CollisionMode>, plain_buffered<CollisionMode>},
      {"DeletedWhen", {"true", "notBlank"}, plain_text<DeletedWhen>, plain_buffered<DeletedWhen>},
      {"SpanUnit", {"days", "weeks", "months", "years"}, plain_text<SpanUnit>, plain_buffered<SpanUnit>},
      {"FieldType", {"text", "number", "date"}, plain_text<FieldType>, plain_buffered<FieldType>},
      {"FilterSource", {"report", "manual", "key", "rowAccess", "link", "snapshotField", "reload"},
       plain_text<FilterSource>, plain_buffered<FilterSource>},
      {"DateTimeMode", {"wallClock", "zoned"}, plain_text<DateTimeMode>, plain_buffered<DateTimeMode>},
      {"AccessLevel", {"view", "edit", "manage", "admin"}, plain_text<AccessLevel>, plain_buffered<AccessLevel>},
      {"AskFieldPolicy", {"exclude", "allow"}, plain_text<AiFieldPolicy>, plain_buffered<AiFieldPolicy>},
      {"BindingHome", {"document", "local", "web"}, plain_text<BindingHome>, plain_buffered<BindingHome>},
      {"BindingMode", {"kept", "readThrough"}, plain_text<BindingMode>, plain_buffered<BindingMode>},
      {"BindingSourceKind", {"query", "dataset", "replay", "qvql", "spreadsheet"}, plain_text<BindingSourceKind>,
       plain_buffered<BindingSourceKind>},
      {"ConnectionKind", {"oneToOne", "oneToMany"}, plain_text<ConnectionKind>, plain_buffered<ConnectionKind>},
      {"GrantRule", {"nearest", "highest"}, plain_text<GrantRule>, plain_buffered<GrantRule>},
      {"JobStatus", {"never", "ok", "partial", "failed", "paused"}, plain_text<JobStatus>,
       plain_buffered<JobStatus>},
      {"ListMode", {"native", "delimited"}, plain_text<ListMode>, plain_buffered<ListMode>},
      {"ParameterSource",
       {"key", "new", "cleared", "old", "const", "user", "run", "operation", "now", "recordId"},
       plain_text<BindingValueSource>, plain_buffered<BindingValueSource>},
      {"RefreshStatus", {"never", "ok", "paused", "failed"}, plain_text<RefreshStatus>,
       plain_buffered<RefreshStatus>},
      {"ReloadMode", {"replace", "snapshot", "incremental"}, plain_text<ReloadMode>, plain_buffered<ReloadMode>},
      {"RunKind", {"refresh", "read", "delivery", "edit"}, plain_text<RunKind>, plain_buffered<RunKind>},
      {"RunOutcome", {"ok", "failed", "refused"}, plain_text<RunOutcome>, plain_buffered<RunOutcome>},
      {"SavedQueryFolder", {"mine", "shared"}, plain_text<SavedQueryFolder>, plain_buffered<SavedQueryFolder>},
      {"StartingAccess", {"noAccess", "allValues"}, plain_text<StartingAccess>, plain_buffered<StartingAccess>},
      {"WriteOperation", {"update", "insert", "delete"}, plain_text<WriteOperation>,
       plain_buffered<WriteOperation>},
      {"BusMsg",
       {"engine", "datasetEdited", "lock", "editRequested", "presence", "revoked", "clientRevoked", "refreshAll",
        "reauth", "tenantDeleted", "grantsRevoked", "accountChanged"},
       tag_text<BusMsg>},
      {"BindingSource", {"query", "dataset", "replay", "qvql", "spreadsheet"}, tag_text<BindingSource>},
      {"RefreshSchedule", {"interval", "daily", "weekly"}, tag_text<RefreshSchedule>},
      {"ManifestOrigin", {"stored", "liveResult"}, tag_text<ManifestOrigin>},
      {"Schedule", {"manual", "onChange", "every", "daily", "weekly"}, tag_text<Schedule>},
      {"WriteTarget", {"replay", "qvql", "procedure", "table", "text"}, tag_text<WriteTarget>},
  };
  return all;
}

// The accepted names as "unknown variant" lists them.
std::string listed(const EnumNames& names) {
  // Two names are joined by `or`, and longer lists are introduced by `one of` and parted by
  // commas. No list in the table is shorter than two, so a single name has no wording here.
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// Turns a result into text such as `ok 3`, so that a failed comparison shows the position or the
// message. The line and column are left out, because they shift with the length of the name being
// tried.
std::string message_of(const std::expected<std::size_t, json::Error>& r) {
  return r ? fmt::format("ok {}", *r) : r.error().message;
}

// The name with its first letter written as a JSON escape.
std::string escaped(std::string_view name) {
  return fmt::format(R"("\u{:04x}{}")", static_cast<unsigned>(name[0]), name.substr(1));
}

TEST(EnumNames, EveryNameReadsAtItsPosition) {
  for (const Enumeration& e : enumerations()) {
    for (std::size_t i = 0; i < e.names.size(); ++i) {
      const std::string_view name = e.names[i];
      // The plain and the escaped spelling must both give the position.
      for (const std::string& text : {fmt::format(R"("{}")", name), escaped(name)}) {
        auto r = e.read(text);
        // Only a tag may fail here, and only for want of its variant's members. A tag that needs
        // nothing more, such as the schedule `manual`, falls through to the position check.
        if (e.read_buffered == nullptr && !r) {
          // A tag whose variant has members of its own: the tag matched when those are asked for.
          EXPECT_TRUE(r.error().message.starts_with("missing field")) << e.name << " " << text << ": "
                                                                       << r.error().message;
          continue;
        }
        EXPECT_EQ(message_of(r), fmt::format("ok {}", i)) << e.name << " " << text;
      }
      // Tags stop here, as they are read from a text only and have no object form.
      if (e.read_buffered == nullptr) continue;
      for (const std::string& text :
           {fmt::format(R"({{"{}":null}})", name), fmt::format(R"( {{ "{}" : null }} )", name)})
        EXPECT_EQ(message_of(e.read(text)), fmt::format("ok {}", i)) << e.name << " " << text;
      // A buffered copy also accepts an empty object as the value of the single key, beside null.
      // The other values tried further down, a number, a text and a list, are refused there too.
      for (const std::string& text : {fmt::format(R"("{}")", name), fmt::format(R"({{"{}":null}})", name),
                                      fmt::format(R"({{"{}":{{}}}})", name)})
        EXPECT_EQ(message_of(e.read_buffered(text)), fmt::format("ok {}", i)) << e.name << " buffered " << text;
    }
  }
}

TEST(EnumNames, OtherNamesAreUnknownVariantsListingTheNamesInOrder) {
  for (const Enumeration& e : enumerations()) {
    const std::string first(e.names[0]);
    std::string capital = first;
    // The subtraction works because the first name of each list begins with a lower case ASCII
    // letter.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    // Each word is one step away from a real name, apart from the last. For `days` they are
    // `Days`, ` days`, `days `, `day` and `nope`, so neither folding case, trimming nor matching a
    // beginning would go unnoticed.
    for (const std::string& word : {capital, " " + first, first + " ", first.substr(0, first.size() - 1),
                                    std::string("nope")}) {
      // The refusal repeats the word as it was read, added spaces included.
      const std::string expected = fmt::format("unknown variant `{}`, {}", word, listed(e.names));
      EXPECT_EQ(message_of(e.read(fmt::format(R"("{}")", word))), expected) << e.name;
      if (e.read_buffered == nullptr) continue;
      // The object form gives the same message as the plain text, so the name is reported and not
      // the shape around it.
      EXPECT_EQ(message_of(e.read(fmt::format(R"({{"{}":null}})", word))), expected) << e.name;
      EXPECT_EQ(message_of(e.read_buffered(fmt::format(R"("{}")", word))), expected) << e.name;
    }
  }
}

TEST(EnumNames, ValuesOfOtherKindsAreRefusedNeverTakenAsPositions) {
  struct Case {
    const char* text;
    const char* direct;    // a plain name read directly
    const char* buffered;  // a plain name from a buffered copy
    const char* tag;       // a tag read directly
  };
  // {"kind": …} places a tag 8 bytes in (a list or an object is refused before its bracket); a plain
  // name stands alone.
  const Case cases[] = {
      {"0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"1.5", "expected value at line 1 column 1",
       "invalid type: floating point `1.5`, expected string or map",
       "invalid type: floating point `1.5`, expected variant identifier at line 1 column 11"},
      {"true", "expected value at line 1 column 1",
       "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {"null", "expected value at line 1 column 1",
       "invalid type: null, expected string or map",
       "invalid type: null, expected variant identifier at line 1 column 12"},
      {"[]", "expected value at line 1 column 1",
       "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key",
       "invalid type: map, expected variant identifier at line 1 column 8"},
  };
  // A number is a tempting case, since 0 is also the position of the first name; it has to be
  // refused in all the lists like the other kinds.
  for (const Enumeration& e : enumerations()) {
    for (const Case& c : cases) {
      auto r = e.read(c.text);
      // The result must be known to hold an error before error() is called on it, so these
      // assertions end the test instead of letting it go on.
      ASSERT_FALSE(r) << e.name << " " << c.text;
      if (e.read_buffered == nullptr) {
        EXPECT_EQ(r.error().to_string(), c.tag) << e.name << " " << c.text;
        continue;
      }
      // Here the position is compared as well, which is possible because none of these texts
      // contains a name whose length would move the column.
      EXPECT_EQ(r.error().to_string(), c.direct) << e.name << " " << c.text;
      auto b = e.read_buffered(c.text);
      ASSERT_FALSE(b) << e.name << " " << c.text;
      EXPECT_EQ(b.error().to_string(), c.buffered) << e.name << " " << c.text;
    }
  }
}

TEST(EnumNames, MalformedSingleKeyObjects) {
  struct Case {
    const char* text;  // with `N` for the first name
    const char* direct;
    // Null where the text is not well-formed JSON: no copy can be made of it, so there is nothing
    // for the buffered reader to say.
    const char* buffered;
  };
  // The first row repeats the very same key, and it is still refused for being a second key and
  // not as a duplicate. The next three have the right shape with a value that is neither null nor
  // an empty object, and the last three break the JSON itself.
  const Case cases[] = {
      {R"({"N":null,"N":null})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"N":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"N":"x"})", R"(invalid type: string "x", expected unit)", R"(invalid type: string "x", expected unit)"},
      {R"({"N":[]})", "invalid type: sequence, expected unit", "invalid type: sequence, expected unit"},
      {R"({"N" null})", "expected `:`", nullptr},
      {R"({N:null})", "key must be a string", nullptr},
      {R"({"N":null)", "EOF while parsing an object", nullptr},
  };
  for (const Enumeration& e : enumerations()) {
    if (e.read_buffered == nullptr) continue;
    for (const Case& c : cases) {
      std::string text = c.text;
      // Puts the first name of the list in place of each `N`, so the first row becomes
      // `{"manual":null,"manual":null}` for QueryRefreshMode. The search resumes behind the
      // inserted name, so the name's own letters are not searched. The lower case `null` does not
      // match.
      for (std::size_t at = text.find('N'); at != std::string::npos; at = text.find('N', at + e.names[0].size()))
        text.replace(at, 1, e.names[0]);
      // Only the message is compared, as the column depends on how long the inserted name is.
      EXPECT_EQ(message_of(e.read(text)), c.direct) << e.name << " " << text;
      if (c.buffered != nullptr) {
        EXPECT_EQ(message_of(e.read_buffered(text)), c.buffered) << e.name << " " << text;
      }
    }
  }
}

TEST(EnumNames, PositionsOfRefusedNames) {
  // A refused name is reported at its closing quote, the seventh byte here.
  EXPECT_EQ(plain_text<QueryRefreshMode>(R"("Daily")").error().to_string(),
            "unknown variant `Daily`, expected one of `manual`, `onChange`, `hourly`, `daily` at line 1 column 7");
  // The second key is refused at the end of the first null: two spaces, the key, the colon and a
  // space take 11 bytes, and null fills columns 12 to 15 of the second line.
  EXPECT_EQ(plain_text<ReplayArgKind>("{\n  \"fixed\": null,\n  \"input\": null\n}").error().to_string(),
            "expected value at line 2 column 15");
  // The leading space counts too: 8 bytes of `{"kind":`, the space, then seven bytes for the
  // quoted word, which ends at column 16.
  EXPECT_EQ(tag_text<Schedule>(R"( "Daily")").error().to_string(),
            "unknown variant `Daily`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly` at line 1 "
            "column 16");
  // An empty text leaves `{"kind":}`, so the reader meets the closing brace at column 9 where a
  // value should stand. In the next check the text ends right after the colon, and the end of the
  // input is reported at column 8.
  EXPECT_EQ(tag_text<BindingSource>("").error().to_string(), "expected value at line 1 column 9");
  EXPECT_EQ(json::read_json_text<BindingSource>(R"({"kind":)").error().to_string(),
            "EOF while parsing a value at line 1 column 8");
}

TEST(EnumNames, TheSameWordInTwoListsTakesEachListsPosition) {
  // A result equals a plain number only if it holds a value, so this fails on a refusal as well as
  // on a wrong position.
  EXPECT_EQ(plain_text<QueryRefreshMode>(R"("daily")"), 3u);
  // The members the daily variant reads are given too, because without the required ones the
  // reading would end in an error and there would be no index to compare.
  auto daily = json::read_json_text<Schedule>(R"({"kind":"daily","at":"09:00","tz":"UTC"})");
  ASSERT_TRUE(daily) << daily.error().to_string();
  EXPECT_EQ(daily->index(), 3u);
  auto refresh = json::read_json_text<RefreshSchedule>(R"({"kind":"daily","at":"09:00"})");
  ASSERT_TRUE(refresh) << refresh.error().to_string();
  // In this list `daily` follows `interval` directly, so the word that was 3 in both lists above
  // is 1 here.
  EXPECT_EQ(refresh->index(), 1u);
}

TEST(EnumNames, WrittenAsThePlainName) {
  // Writing uses the plain text alone, although reading also takes the object with a single key.
  EXPECT_EQ(json::write_json_text(QueryRefreshMode::OnChange), R"("onChange")");
  EXPECT_EQ(json::write_json_text(ReplayArgKind::Input), R"("input")");
  EXPECT_EQ(json::write_json_text(FilterSource::SnapshotField), R"("snapshotField")");
  EXPECT_EQ(json::write_json_text(DateTimeMode::Zoned), R"("zoned")");
  // The enumerator True is written as a text and not as a boolean, which agrees with the reader:
  // it accepts `"true"` and refuses a bare true.
  EXPECT_EQ(json::write_json_text(DeletedWhen::True), R"("true")");
}

}  // namespace
}  // namespace tabrix::core
