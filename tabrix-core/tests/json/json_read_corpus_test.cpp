// The readers of stored documents and lines against a corpus of inputs whose outcomes were captured
// once: every accepted input must be rewritten to the same bytes, every refused one must give the
// same category, message, line, column and path. Any change in how the readers read (speed work
// in the scanner, the sources, the form reader, the line reader) must leave all of it as it was.
//
// The corpus (tests/data/json_read_corpus.txt) is made by the generator below: generated records,
// entry lines, catalogs, bus messages and free values, valid and broken (truncated, bytes
// replaced, values of the wrong type or out of range, keys repeated or renamed, unknown members,
// array forms of the wrong length, nesting past the limit). Rewrite it only when a reader's
// behaviour is meant to change:
//
//   TABRIX_CAPTURE_READ_CORPUS=1 tabrix-core_tests --gtest_filter='JsonReadCorpus.*'

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/case_random.hpp"

// Named apart: tests compile in unity batches.
namespace tabrix::core::read_corpus_test {
namespace {

// The macro must expand to a string literal, since it is joined to the file name at compile time.
// The capture run writes to the same path that the tests read.
constexpr const char* kCorpusPath = TABRIX_TEST_DATA "/json_read_corpus.txt";

// --- What a reader gives, as text

std::string error_text(const json::Error& e) {
  // The names are indexed by the numeric value of the category, so their order must follow the
  // enum. A category inserted or moved there would mislabel errors here.
  static constexpr const char* kCategories[] = {"syntax", "eof", "data"};
  // All parts of the error go into one string, for example "err syntax 1:4 [] trailing comma", so
  // one comparison of outcomes covers category, position, path and message.
  return "err " + std::string(kCategories[static_cast<int>(e.category)]) + " " + std::to_string(e.line) + ":" +
         std::to_string(e.column) + " [" + e.path + "] " + e.message;
}

// Callers name T themselves, because it cannot be deduced from a lambda passed as a std::function.
// The writer runs only on success; its "ok " prefix is also what the corpus test counts accepted
// cases by.
template <class T>
std::string outcome(const std::expected<T, json::Error>& r, const std::function<std::string(const T&)>& write) {
  return r ? "ok " + write(*r) : error_text(r.error());
}

template <class Entry>
std::string entry_lines_outcome(std::string_view text) {
  auto r = read_entry_lines<Entry>(text);
  if (r) {
    std::string out;
    json::append_json_lines<Entry>(out, *r);
    return "ok " + out;
  }
  // Entry lines can fail in the JSON of a line or in their framing. A JSON error is unwrapped and
  // written like that of the other readers, with its position and path; the other failures keep
  // their own text behind "frame ".
  if (const auto* j = r.error().template get_if<FrameError::Json>()) return error_text(j->error);
  return "frame " + r.error().to_string();
}

template <class T>
std::string lines_outcome(std::string_view text, const json::Dialect& dialect = {}) {
  // The lines are read as a whole: one refused line refuses the text, and the outcome is then the
  // error alone, without the entries before it.
  auto r = json::read_json_lines<T>(text, dialect);
  if (!r) return error_text(r.error());
  std::string out;
  json::append_json_lines<T>(out, *r);
  return "ok " + out;
}

template <class T>
std::string text_outcome(std::string_view text, const json::Dialect& dialect = {}) {
  return outcome<T>(json::read_json_text<T>(text, dialect), [](const T& v) { return json::write_json_text(v); });
}

// Reading from a parsed value: the errors of the value source, without positions.
template <class T>
std::string value_outcome(std::string_view text) {
  auto value = json::parse_value(text);
  // The prefix separates a text the parser refused from a parsed value the typed reader refused.
  // Without it, a refusal moving from one stage to the other could go unnoticed.
  if (!value) return "parse " + error_text(value.error());
  return outcome<T>(json::read_json_value<T>(*value), [](const T& v) { return json::write_json_text(v); });
}

struct Reader {
  std::string_view kind;
  // A plain function pointer suffices because the lambdas in the table capture nothing; settings
  // such as a dialect have to be built inside them.
  std::string (*read)(std::string_view);
};

// The kind is stored in the corpus with each case and looked up here again, so renaming one
// orphans its cases. It must contain no white space, because the case header is split at blanks.
const Reader kReaders[] = {
    {"delta-lines", [](std::string_view t) { return entry_lines_outcome<DeltaEntry>(t); }},
    {"index-lines", [](std::string_view t) { return entry_lines_outcome<IndexDeltaEntry>(t); }},
    {"history-lines", [](std::string_view t) { return lines_outcome<HistoryEntry>(t); }},
    {"record-lines-blank", [](std::string_view t) {
       json::Dialect d;
       d.skip_blank_lines = true;
       return lines_outcome<Record>(t, d);
     }},
    {"record", [](std::string_view t) { return text_outcome<Record>(t); }},
    {"record-unit-words", [](std::string_view t) {
       // Reads the same type as "record", with these dialect fields set, so the corpus also pins
       // how the record reader behaves under them.
       json::Dialect d;
       d.found_words = json::FoundWords::UnitValue;
       d.skipped_values_count_depth = true;
       d.optional_elements_needed = true;
       d.length_counts_present = true;
       return text_outcome<Record>(t, d);
     }},
    {"record-value", [](std::string_view t) { return value_outcome<Record>(t); }},
    {"index-state", [](std::string_view t) { return text_outcome<IndexState>(t); }},
    {"catalog", [](std::string_view t) { return text_outcome<Catalog>(t); }},
    {"catalog-value", [](std::string_view t) { return value_outcome<Catalog>(t); }},
    {"bus", [](std::string_view t) {
       return outcome<BusMsg>(read_bus_msg(t), [](const BusMsg& m) { return write_bus_msg(m); });
     }},
    {"value", [](std::string_view t) {
       return outcome<json::Value>(json::parse_value(t), [](const json::Value& v) { return json::write_json_text(v); });
     }},
};

// Gives null for an unknown kind. The corpus test checks for that; the generator does not, so the
// kinds it uses must be in the table.
const Reader* find_reader(std::string_view kind) {
  for (const Reader& r : kReaders)
    if (r.kind == kind) return &r;
  return nullptr;
}

// --- The corpus file: for each case "case <kind> <input bytes>\n<input>\n<outcome bytes>\n<outcome>\n"

struct Case {
  // Input and outcome are raw bytes and may contain line feeds or zero bytes, which is why both
  // are stored by length and not by line.
  std::string kind;
  std::string input;
  std::string outcome;
};

// The byte count goes before each block, so a reader need not search for its end. Input 7 of kind
// "value" with outcome "ok 7" becomes the lines "case value 1", "7", "4" and "ok 7".
void write_corpus(std::ostream& out, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    out << "case " << c.kind << ' ' << c.input.size() << '\n' << c.input << '\n';
    out << c.outcome.size() << '\n' << c.outcome << '\n';
  }
}

std::vector<Case> read_corpus(const std::string& bytes) {
  std::vector<Case> cases;
  std::size_t at = 0;
  // Both helpers move the shared position, so they must be called in the order of the file: header
  // line, input bytes, count line, outcome bytes.
  auto take_line = [&] {
    const std::size_t end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    return line;
  };
  auto take_bytes = [&](std::size_t n) {
    std::string s = bytes.substr(at, n);
    // The extra byte is the line feed written after the block. It is not part of the count, and if
    // it stayed, the next line taken would be empty.
    at += n + 1;  // and its line feed
    return s;
  };
  while (at < bytes.size()) {
    std::istringstream head(take_line());
    std::string word;
    Case c;
    std::size_t size = 0;
    head >> word >> c.kind >> size;
    c.input = take_bytes(size);
    // The count stands alone on its line; std::stoull throws if it is not a number, so a file out
    // of step ends the test instead of yielding shifted cases.
    size = std::stoull(take_line());
    c.outcome = take_bytes(size);
    cases.push_back(std::move(c));
  }
  return cases;
}

// --- The generator

using Random = test::CaseRandom;

// These serve as values and as keys. They cover bytes that need escaping, characters of two, three
// and four bytes, the empty string, and strings that look like a number or null. Reordering them
// changes what the generator makes.
constexpr const char* kTexts[] = {"North", "", "a \"quoted\" word", "back\\slash", "line\nfeed", "tab\there",
                                  "r\xC3\xA9gion", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "\x7F\x01",
                                  "\xE2\x80\xA8", "2024-05-01T10:30:00", "0", "null"};

json::Value random_cell(Random& rnd, int depth = 0) {
  // The last two choices build containers and are out of reach from depth 2 on, so at most two
  // containers nest and the recursion ends.
  switch (rnd.below(depth < 2 ? 10 : 8)) {
    case 0: return nullptr;
    case 1: return rnd.chance(2);
    case 2: return rnd.next() % 100000;
    // The cast comes before the minus, because negating the unsigned draw would wrap. The final -1
    // keeps zero out: results run from -1 to -100000.
    case 3: return -static_cast<std::int64_t>(rnd.next() % 100000) - 1;
    case 4: {
      constexpr double kFloats[] = {0.5, -0.0, 1e300, 5e-324, 0.1, 123456.789, -2.5e-7, 1e21};
      return rnd.chance(2) ? static_cast<double>(rnd.next() % 1000000) / 100.0 : rnd.pick(kFloats);
    }
    case 5: return rnd.next();  // beyond 2^63 at times
    case 6:
    case 7: return std::string(rnd.pick(kTexts));
    case 8: {
      json::Array a;
      // The length is drawn once, in the first clause. Drawn in the condition, it would change on
      // each round and use up further random numbers.
      for (std::size_t i = rnd.below(4); i > 0; --i) a.push_back(random_cell(rnd, depth + 1));
      return a;
    }
    default: {
      json::Object o;
      for (std::size_t i = rnd.below(4); i > 0; --i) o.insert(rnd.pick(kTexts), random_cell(rnd, depth + 1));
      return o;
    }
  }
}

Record random_record(Random& rnd) {
  Record r;
  r.record_id = rnd.next() % 100000;
  r.version = 1 + rnd.below(9);
  // Up to six draws from twelve keys can repeat, and a later cell then replaces an earlier one, so
  // the record may hold fewer fields than were drawn.
  for (std::size_t i = rnd.below(7); i > 0; --i) r.fields[static_cast<std::uint32_t>(rnd.below(12))] = random_cell(rnd);
  // The keys are drawn apart from those of the fields, so a version may belong to a field with no
  // cell. Its value lies between 1 and the version of the record, which is at least 1.
  for (std::size_t i = rnd.below(7); i > 0; --i)
    r.field_versions[static_cast<std::uint32_t>(rnd.below(12))] = 1 + rnd.below(r.version);
  r.deleted = rnd.chance(5);
  if (rnd.chance(4)) r.key = rnd.pick(kTexts);
  return r;
}

UtcDateTime random_time(Random& rnd) {
  // The offset stays below 10^11 milliseconds, about 1157 days. The result is dereferenced
  // unchecked, so the range must remain one the conversion accepts.
  return *UtcDateTime::from_unix_millis(1'600'000'000'000 + static_cast<std::int64_t>(rnd.next() % 100'000'000'000));
}

// Distinguishes an absent text from an empty one: the list of texts contains "", and the two must
// not be confused when read back.
std::optional<std::string> maybe_text(Random& rnd) {
  if (rnd.chance(3)) return std::nullopt;
  return rnd.pick(kTexts);
}

Grants random_grants(Random& rnd) {
  Grants g;
  for (std::size_t i = rnd.below(3); i > 0; --i) {
    // The cast takes 0 to 3, so the enum needs these four values for the record to be a valid one.
    // Both optional parts start absent and are filled in independently below.
    Grant grant{static_cast<AccessLevel>(rnd.below(4)), rnd.next() % 100, std::nullopt, std::nullopt};
    if (rnd.chance(3)) grant.expires_at = random_time(rnd);
    if (rnd.chance(3)) grant.share = GuestShare{random_time(rnd), rnd.chance(2), std::nullopt, random_time(rnd), 3};
    g[rnd.next() % 1000] = grant;
  }
  return g;
}

Catalog random_catalog(Random& rnd) {
  Catalog c;
  c.next_report_id = 1 + rnd.below(50);
  for (std::size_t i = rnd.below(4); i > 0; --i) {
    ReportSummary r;
    r.report_id = rnd.next() % 1000;
    r.name = rnd.pick(kTexts);
    r.version = rnd.below(9);
    r.dataset_count = rnd.below(3);
    r.created_at = random_time(rnd);
    r.updated_at = random_time(rnd);
    if (rnd.chance(2)) r.folder_id = rnd.below(20);
    // Ids are drawn freely, without regard to the datasets made further down, so a report may
    // refer to one the catalog does not hold.
    for (std::size_t k = rnd.below(3); k > 0; --k) r.dataset_ids.push_back(rnd.below(40));
    if (rnd.chance(3)) {
      PublicLink link;
      link.enabled = rnd.chance(2);
      link.set_by = 4;
      link.set_at = random_time(rnd);
      link.token = maybe_text(rnd);
      if (rnd.chance(2)) link.recipients["tag"] = LinkRecipient{"Ann", 3, random_time(rnd), std::nullopt, std::nullopt, 2};
      r.public_link = link;
    }
    if (rnd.chance(3)) r.embed = EmbedSetting{rnd.chance(2), {"https://a.example"}, 5, random_time(rnd)};
    r.keep = rnd.chance(4);
    r.grants = random_grants(rnd);
    r.group_grants = random_grants(rnd);
    // Keyed by an id that can be drawn twice; the later report then replaces the earlier, and the
    // key stays equal to the id inside the summary.
    c.reports[r.report_id] = r;
  }
  for (std::size_t i = rnd.below(4); i > 0; --i) {
    DatasetSummary d;
    d.dataset_id = rnd.next() % 1000;
    d.name = rnd.pick(kTexts);
    d.folder = maybe_text(rnd);
    d.input = rnd.chance(3);
    d.created_by = rnd.below(9);
    if (rnd.chance(2)) d.created_at = random_time(rnd);
    d.stored_bytes = rnd.next() % 100000;
    c.datasets[d.dataset_id] = d;
  }
  for (std::size_t i = rnd.below(3); i > 0; --i) {
    // The values in braces are evaluated from left to right, so the random draws happen in a fixed
    // order, on which the repeatability of the corpus depends.
    FolderSummary f{rnd.below(100), rnd.pick(kTexts), std::nullopt, 2, random_time(rnd), random_time(rnd),
                    random_grants(rnd), random_grants(rnd)};
    if (rnd.chance(2)) f.parent_id = rnd.below(100);
    c.folders[f.folder_id] = f;
  }
  for (std::size_t i = rnd.below(3); i > 0; --i) {
    GroupSummary g{rnd.below(100), rnd.pick(kTexts), {rnd.below(9), rnd.below(9)}, 1, random_time(rnd), random_time(rnd)};
    c.groups[g.group_id] = g;
  }
  if (rnd.chance(2)) {
    DatasetConnectionSummary k{rnd.below(50), 1, 2, static_cast<ConnectionKind>(rnd.below(2)), {{"a", "b"}}, 3,
                               random_time(rnd), random_time(rnd)};
    c.connections[k.connection_id] = k;
  }
  if (rnd.chance(3)) c.support_copy = SupportCopyMark{1, 2, 3, random_time(rnd), std::nullopt};
  if (rnd.chance(3)) c.keep_selection = KeepSelection{random_time(rnd), 4, true, false};
  c.grant_rule = static_cast<GrantRule>(rnd.below(2));
  return c;
}

// Takes no random numbers, so adding a seed leaves the draws before the bus cases alone, though it
// changes which seed each of those cases picks.
std::vector<std::string> bus_seeds() {
  const BusMsg messages[] = {
      bus::DatasetEdited{1, 2, UserRef{3, "B"}, EditCounts{4, 5, 6}, 7, 8},
      bus::Lock{7, 12, UserRef{3, "Ann"}, "c1", UtcDateTime{}, std::nullopt},
      bus::EditRequested{1, 2, "conn", UserRef{3, "B"}},
      bus::Presence{1, 2, "conn", PresenceEntry{3, "B", "edit", 4}},
      bus::Revoked{9},
      bus::RefreshAll{},
      bus::TenantDeleted{1},
      bus::GrantsRevoked{1, {{10, 20}, {11, 21}}},
      bus::AccountChanged{1, {3, 4}},
  };
  std::vector<std::string> out;
  for (const BusMsg& m : messages) out.push_back(write_bus_msg(m));
  // Two forms written by hand: an array whose later values are null, and an object whose kind
  // comes after another member, so a reader cannot count on meeting the kind first.
  out.push_back(R"(["lock",7,12,null,null,null,null])");
  out.push_back(R"({"tenant":1,"kind":"tenantDeleted"})");
  return out;
}

// --- Breaking a valid text

void all_values(json::Value& v, std::vector<json::Value*>& out) {
  // Lists a value before those inside it, so the root comes first and the list is not empty. The
  // pointers hold only while the tree keeps its shape; after one node is replaced, those below it
  // must not be used.
  out.push_back(&v);
  if (json::Array* a = v.if_array())
    for (json::Value& e : *a) all_values(e, out);
  if (json::Object* o = v.if_object())
    for (json::Member& m : *o) all_values(m.value, out);
}

// Split in two because d and e are hex digits and would be read as part of the escape. None of the
// generated texts contains this sequence, so searching for it finds only the mark.
constexpr std::string_view kDeepMark = "\x01" "deep";

std::string deep(Random& rnd) {
  // Chosen around the limit of 127 open containers. Where the enclosing levels count too, a text
  // of 127 that is acceptable alone goes over the limit once it stands inside a single object.
  constexpr std::size_t kDepths[] = {126, 127, 128, 300};
  const std::size_t d = rnd.pick(kDepths);
  std::string s;
  const bool objects = rnd.chance(2);
  for (std::size_t i = 0; i < d; ++i) s += objects ? R"({"a":)" : "[";
  s += "0";
  for (std::size_t i = 0; i < d; ++i) s += objects ? '}' : ']';
  return s;
}

// Replaces one value of the document (or renames one key) through its parsed value.
std::string mutate_value(Random& rnd, std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return std::string(text);
  json::Value root = std::move(*parsed);
  std::vector<json::Value*> nodes;
  all_values(root, nodes);
  json::Value& target = *nodes[rnd.below(nodes.size())];
  std::string deep_text;
  // A key can be renamed only in an object that has members; in other cases, or when the draw says
  // no, the whole value is replaced.
  if (json::Object* o = target.if_object(); o != nullptr && !o->empty() && rnd.chance(2)) {
    constexpr const char* kKeys[] = {"01", "-1", " 1", "1 ", "4294967296", "18446744073709551616", "1e3", "x",
                                     "recordId", "version", "fields", "kind", "", "1.0", "99"};
    // The object is rebuilt member by member, so the renamed key keeps its place. It is assigned
    // after the loop, because the loop still walks the object that the assignment destroys. A new
    // name may equal an existing one.
    json::Object renamed;
    const std::size_t at = rnd.below(o->size());
    std::size_t i = 0;
    for (json::Member& m : *o) renamed.insert(i++ == at ? std::string(rnd.pick(kKeys)) : m.name, m.value);
    target = std::move(renamed);
  } else {
    // Wrong types stand beside values just past a limit: 256 is one more than eight bits hold and
    // 4294967296 one more than 32 bits, while the date has a month 13.
    const json::Value kAlternatives[] = {"x",       -1,    1.5,  nullptr, true, json::Array{}, json::Object{},
                                         4294967296ULL, 256, -0.0, 0,       "2024-13-01T00:00:00Z",
                                         json::Array{1, 2, 3}, json::Object{{"a", 1}}};
    if (rnd.chance(6)) {
      deep_text = deep(rnd);
      // The deep text cannot be placed as a value, since parsing it would fail at the very limit
      // it is meant to reach. A mark takes its place and is exchanged for the text after writing.
      target = std::string(kDeepMark);
    } else {
      target = rnd.pick(kAlternatives);
    }
  }
  std::string out = json::write_json_text(root);
  if (!deep_text.empty()) {
    // The mark is written by the same writer, so the search looks for its escaped form and not for
    // the raw control byte.
    const std::string mark = json::write_json_text(json::Value(std::string(kDeepMark)));
    out.replace(out.find(mark), mark.size(), deep_text);
  }
  // Numbers no value holds, spliced in as text.
  if (rnd.chance(4)) {
    constexpr const char* kNumbers[] = {"18446744073709551616", "-9223372036854775809", "1e400", "-1e400", "1e-400",
                                        "-0", "01", "1.", ".5", "1e", "-", "9223372036854775808", "-9223372036854775808",
                                        "123456789012345678901234567890"};
    // Takes the next colon after a random offset, and leaves the text alone if there is none. The
    // colon may also stand inside a string, such as a time.
    const std::size_t colon = out.find(':', rnd.below(out.size()));
    if (colon != std::string::npos) {
      std::size_t end = colon + 1;
      // Finds the end of a number after the colon: "version":3 can become "version":01. If another
      // value stands there, nothing is skipped and the number is put in front of it, which breaks
      // the syntax. The cast is needed because std::isdigit is undefined for negative characters.
      while (end < out.size() && (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == '-' ||
                                  out[end] == '.' || out[end] == 'e' || out[end] == '+'))
        ++end;
      out.replace(colon + 1, end - colon - 1, rnd.pick(kNumbers));
    }
  }
  return out;
}

// A member repeated, or an unknown member added, right after a random opening brace.
std::string insert_member(Random& rnd, std::string_view text) {
  std::vector<std::size_t> braces;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '{') braces.push_back(i);
  if (braces.empty()) return std::string(text);
  const std::size_t at = braces[rnd.below(braces.size())];
  std::string member;
  const std::size_t key_end = text.find("\":", at);
  if (text.substr(at + 1, 1) == "\"" && key_end != std::string_view::npos && rnd.chance(2)) {
    // The key is copied with its quotes: in {"a":1} the brace is at 0 and key_end at 3, so three
    // bytes from 1 give "a". The result {"a":7,"a":1} has the repeated member before the original.
    member = std::string(text.substr(at + 1, key_end - at)) + ":" + (rnd.chance(2) ? "null" : "7");
  } else {
    member = rnd.chance(3) ? "\"unknown\":" + deep(rnd) : R"("unknown":{"a":[1,"b",null]})";
  }
  // In an empty object a comma after the new member would be a trailing one and the text would
  // fail for that reason instead of the unknown member.
  const bool empty_object = text.substr(at + 1, 1) == "}";
  return std::string(text.substr(0, at + 1)) + member + (empty_object ? "" : ",") + std::string(text.substr(at + 1));
}

// The members' values as an array, in the order written, sometimes one short or one long.
std::string array_form(Random& rnd, std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->if_object()) return std::string(text);
  const json::Object& members = *parsed->if_object();
  std::size_t taken = members.size();
  // The test for zero keeps the unsigned count from wrapping when the object is empty.
  if (taken != 0 && rnd.chance(3)) --taken;
  json::Array a;
  for (const json::Member& m : members) {
    if (a.size() == taken) break;
    a.push_back(m.value);
  }
  // Can follow a shortened array as well. {"a":1,"b":2} then becomes [1,null], which has the right
  // length but a null in its last place.
  if (rnd.chance(4)) a.push_back(nullptr);
  return json::write_json_text(json::Value(std::move(a)));
}

std::string break_bytes(Random& rnd, std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  // The new length is below the old one, so at least one byte is lost and the result may be empty.
  if (rnd.chance(2)) return out.substr(0, rnd.below(out.size()));  // truncated
  constexpr char kBytes[] = {'"', '}', ']', ',', ':', '1', '-', 'x', '\\', '\0', '\xFF', ' ', 'n', '{', '[', '\n',
                             '\r', '\xC3', 'e', '.'};
  out[rnd.below(out.size())] = rnd.pick(kBytes);
  return out;
}

// Two choices in six change a parsed value, which gives more texts that are well formed but wrong
// in type or range. One choice returns the text untouched, so accepted inputs remain in the
// corpus.
std::string broken(Random& rnd, std::string_view text) {
  switch (rnd.below(6)) {
    case 0: return std::string(text);
    case 1: return break_bytes(rnd, text);
    case 2:
    case 3: return mutate_value(rnd, text);
    case 4: return insert_member(rnd, text);
    default: return array_form(rnd, text);
  }
}

// Lines of valid entries with one of them broken, and white space or blank lines here and there.
template <class Entry>
std::string broken_lines(Random& rnd, const std::vector<Entry>& entries) {
  std::string out;
  // The range is one larger than the list; when the extra number is drawn, no line is broken and
  // the whole text stays valid.
  const std::size_t bad = rnd.below(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string line = json::write_json_text(entries[i]);
    if (i == bad) line = broken(rnd, line);
    out += line;
    if (rnd.chance(8)) out += rnd.chance(2) ? "\r" : " \t";
    out += '\n';
    if (rnd.chance(10)) out += rnd.chance(2) ? "\n" : "  \n";
  }
  if (rnd.chance(4) && !out.empty()) out.pop_back();  // no line feed after the last line
  return out;
}

std::vector<Case> generate_corpus() {
  // One sequence of random numbers feeds all groups in turn, 980 cases in total. An added draw, or
  // a changed loop count, shifts every input made after it, so the corpus must then be captured
  // anew.
  Random rnd;
  std::vector<std::pair<std::string, std::string>> inputs;  // kind, input
  for (int i = 0; i < 160; ++i) {
    std::vector<DeltaEntry> deltas;
    // The count starts at 1, so there is a line to work on, though breaking it may still leave an
    // empty one.
    for (std::size_t n = 1 + rnd.below(3); n > 0; --n) deltas.push_back({"op-" + std::to_string(rnd.below(99)), random_record(rnd)});
    inputs.emplace_back("delta-lines", broken_lines(rnd, deltas));
  }
  for (int i = 0; i < 60; ++i) {
    std::vector<IndexDeltaEntry> entries;
    for (std::size_t n = 1 + rnd.below(3); n > 0; --n) {
      IndexDeltaEntry e{static_cast<std::uint32_t>(rnd.below(9)), std::nullopt, rnd.below(999), maybe_text(rnd),
                        maybe_text(rnd), rnd.pick(kTexts)};
      if (rnd.chance(3)) e.filter_id = static_cast<std::uint32_t>(rnd.below(9));
      entries.push_back(e);
    }
    inputs.emplace_back("index-lines", broken_lines(rnd, entries));
  }
  for (int i = 0; i < 60; ++i) {
    std::vector<HistoryEntry> entries;
    for (std::size_t n = 1 + rnd.below(2); n > 0; --n)
      entries.push_back({random_record(rnd), "op-" + std::to_string(rnd.below(99)), random_time(rnd), rnd.below(99)});
    inputs.emplace_back("history-lines", broken_lines(rnd, entries));
  }
  for (int i = 0; i < 40; ++i) {
    std::vector<Record> records;
    for (std::size_t n = 1 + rnd.below(3); n > 0; --n) records.push_back(random_record(rnd));
    inputs.emplace_back("record-lines-blank", broken_lines(rnd, records));
  }
  for (const char* kind : {"record", "record-unit-words", "record-value"})
    for (int i = 0; i < 120; ++i) inputs.emplace_back(kind, broken(rnd, json::write_json_text(random_record(rnd))));
  for (int i = 0; i < 20; ++i) {
    IndexState s{static_cast<std::uint32_t>(rnd.below(9)), 2, {}, {}};
    for (std::size_t n = rnd.below(3); n > 0; --n) s.postings[rnd.pick(kTexts)] = Posting{"label", {}};
    inputs.emplace_back("index-state", broken(rnd, json::write_json_text(s)));
  }
  for (const char* kind : {"catalog", "catalog-value"})
    for (int i = 0; i < 60; ++i) inputs.emplace_back(kind, broken(rnd, json::write_json_text(random_catalog(rnd))));
  const std::vector<std::string> bus = bus_seeds();
  for (int i = 0; i < 80; ++i) inputs.emplace_back("bus", broken(rnd, bus[rnd.below(bus.size())]));
  for (int i = 0; i < 80; ++i) inputs.emplace_back("value", broken(rnd, json::write_json_text(random_cell(rnd))));

  std::vector<Case> cases;
  // Outcomes are taken after the inputs are complete and draw no random numbers, so a change in a
  // reader can alter outcomes but not inputs.
  for (auto& [kind, input] : inputs) cases.push_back({kind, input, find_reader(kind)->read(input)});
  return cases;
}

// --- Tests

std::string file_bytes(const char* path) {
  // Binary mode keeps carriage returns and line feeds as they are; translation would put the
  // stored byte counts out of step. A file that cannot be opened gives an empty string, which the
  // corpus test reports as having no cases.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonReadCorpus, EveryCaseReadsAsCaptured) {
  const std::vector<Case> cases = read_corpus(file_bytes(kCorpusPath));
  ASSERT_FALSE(cases.empty()) << kCorpusPath;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Reader* reader = find_reader(c.kind);
    ASSERT_NE(reader, nullptr) << c.kind;
    EXPECT_EQ(reader->read(c.input), c.outcome) << "case " << i << " (" << c.kind << "): " << c.input;
    // Counts by the stored outcome, not by what the reader gives now, so the two bounds below
    // judge the corpus itself. With 980 cases the refused ones must number more than 245 and fewer
    // than 735.
    refused += c.outcome.starts_with("ok ") ? 0 : 1;
  }
  // A corpus of only accepted or only refused inputs would show little.
  EXPECT_GT(refused, cases.size() / 4);
  EXPECT_LT(refused, cases.size() * 3 / 4);
}

// The generator still makes the corpus on file: a change to it that is not written out shows here.
TEST(JsonReadCorpus, GeneratorMakesTheCorpusOnFile) {
  // The variable need only exist; its value is not looked at. After writing, the test skips, since
  // comparing the generator with its own fresh output would show nothing. The test above is
  // defined first and so by default still runs against the old file.
  if (std::getenv("TABRIX_CAPTURE_READ_CORPUS") != nullptr) {
    std::ofstream out(kCorpusPath, std::ios::binary);
    write_corpus(out, generate_corpus());
    ASSERT_TRUE(out.good());
    GTEST_SKIP() << "captured " << kCorpusPath;
  }
  const std::vector<Case> on_file = read_corpus(file_bytes(kCorpusPath));
  // Relies on a default-constructed generator giving the same sequence in each run.
  const std::vector<Case> made = generate_corpus();
  // Fatal, because the loop indexes both lists with one counter. Only inputs are compared;
  // outcomes are the business of the test above.
  ASSERT_EQ(made.size(), on_file.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i].input, on_file[i].input) << "case " << i;
}

}  // namespace
}  // namespace tabrix::core::read_corpus_test
