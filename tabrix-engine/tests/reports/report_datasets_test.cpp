// The datasets of a report definition: the rewrite of each entry, the two collected lists and the
// refusals, checked by hand on the shapes that matter and against a Python model on definitions
// that Python's json module writes.
#include "reports/report_datasets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

using core::BindingHome;
using core::DatasetRef;
using core::json::Value;

// Records a parse failure and still returns a default Value. EXPECT is used because a fatal ASSERT
// returns from the function without a value and so cannot compile in one that returns something.
Value parsed(std::string_view text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

// Builds a catalog in which just the keys matter: the summaries stay default, so a collecting test
// states which ids exist and passes names separately. A repeated id would simply overwrite its
// entry.
core::FlatMap<std::uint64_t, core::DatasetSummary> catalog_of(std::initializer_list<std::uint64_t> ids) {
  core::FlatMap<std::uint64_t, core::DatasetSummary> out;
  for (std::uint64_t id : ids) out.insert_or_assign(id, core::DatasetSummary{});
  return out;
}

// Looks for an exact match across the list first, then for a case-folded match that counts when
// there is exactly one. "Cost" finds nothing although "Costs" is there, so a prefix is no match.
TEST(FindNamedItem, ExactFirstThenTheOneCaseFoldedMatch) {
  // The escapes are the UTF-8 bytes of an accented capital and small e. A hex escape runs on while
  // hex digits follow; the "t" ends it here, but a letter from a to f would be swallowed.
  const std::vector<NamedItem> items{{1, "Sales"}, {2, "SALES"}, {3, "Sales"}, {4, "Costs"}, {5, "\xC3\x89t\xC3\xA9"}};
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> found;
  } cases[] = {
      {"Sales", 1},             // the first exact match wins over later ones
      {"SALES", 2},             // exact beats the case-folded matches
      {"sales", std::nullopt},  // three match only ignoring case: ambiguous
      {"costs", 4},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},  // only ASCII letters fold
      {"Cost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_named_item(items, c.name), c.found) << c.name;
}

// The rows are stored out of id order and must come back as 2, 7, 9. "Gone" drops out as deleted,
// "Zero" and "Unnumbered" because their dataset_id is 0, even though the latter sits under key 5.
TEST(DatasetNameIndex, LiveDatasetsUnderTheirQualifiedNamesInIdOrder) {
  struct Listed {
    // Map key and dataset_id are set apart so that a row can make them disagree, as the one with
    // key 5 and id 0 does.
    std::uint64_t key, dataset_id;
    const char* name;
    // No folder and an empty folder give different names: "Costs" stays bare, while "Plan" with an
    // empty folder becomes ".Plan".
    std::optional<std::string> folder;
    bool deleted;
  };
  const Listed listed[] = {
      {9, 9, "Sales", "Finance", false}, {2, 2, "Costs", std::nullopt, false}, {4, 4, "Gone", std::nullopt, true},
      {0, 0, "Zero", std::nullopt, false}, {5, 0, "Unnumbered", "Finance", false},
      {7, 7, "Plan", "", false},  // an empty folder text is still a folder
  };
  core::FlatMap<std::uint64_t, core::DatasetSummary> datasets;
  for (const Listed& l : listed) {
    // The reference is used up before the next insertion, so it need not survive the map growing.
    core::DatasetSummary& summary = datasets.insert_or_assign(l.key, core::DatasetSummary{}).first->second;
    // The tuples assign by position, so both lists must name their fields in the same order.
    std::tie(summary.dataset_id, summary.name, summary.folder, summary.deleted) =
        std::tie(l.dataset_id, l.name, l.folder, l.deleted);
  }
  EXPECT_EQ(dataset_name_index(datasets), (std::vector<NamedItem>{{2, "Costs"}, {7, ".Plan"}, {9, "Finance.Sales"}}));
}

// Holds both outcomes of one call. The definition is kept even when the result is an error,
// because the collector edits in place and may have rewritten entries before it refused.
struct Collected {
  std::string definition;  // as rewritten, compact
  // The error is kept as text so that it can be compared with a plain literal.
  std::expected<ReportDatasets, std::string> result;
};

// Runs the collector on JSON text for a report living at the given home and workspace. With names
// left empty, no "datasetName" can resolve.
Collected collect(std::string_view definition, BindingHome home, std::uint64_t workspace,
                  std::initializer_list<std::uint64_t> catalog, const std::vector<NamedItem>& names = {}) {
  Value value = parsed(definition);
  auto got = collect_report_datasets(value, home, workspace, catalog_of(catalog), names);
  // Serialised after the call, so the text shows the edits made to value. The empty braces give a
  // successful, empty result that one of the two branches below replaces.
  Collected out{core::json::write_json_text(value), {}};
  if (got) {
    out.result = std::move(*got);
  } else {
    out.result = std::unexpected(got.error().to_string());
  }
  return out;
}

// A definition of the wrong shape is no error: it yields success with two empty lists. Id 3 is in
// the catalog, so an entry wrongly picked up would show in the result.
TEST(CollectReportDatasets, DefinitionsWithoutADatasetArrayAreLeftAlone) {
  // The last text does have an array, but none of its elements is an object, so each is passed
  // over.
  for (std::string_view text : {R"({"name":"r"})", R"({"datasets":{"datasetId":3}})", R"({"datasets":"3"})",
                                R"([{"datasetId":3}])", R"({"datasets":null})", R"({"datasets":[1,"x",null,[3]]})"}) {
    auto got = collect(text, BindingHome::Local, 7, {3});
    // Comparing with the input text works because the inputs are written without spaces, as the
    // writer's compact output is.
    EXPECT_EQ(got.definition, text);
    EXPECT_EQ(got.result, ReportDatasets{}) << text;
  }
}

// An entry can name its dataset by reference, by id or by name, tried in that order. Whichever
// applies, it ends up with both "datasetId" and a "dataset" object.
TEST(CollectReportDatasets, OwnDatasetsAreWrittenInOneFormWhateverNamedThem) {
  const std::vector<NamedItem> names{{8, "Sales"}, {3, "Costs"}};
  // A null "dataset" counts as absent, so the third entry goes by its name. Id 0 is not taken as
  // an id, so the fourth falls through to "Nope", which is unknown: the entry stays as written and
  // nothing is refused.
  auto got = collect(
      R"({"datasets":[{"datasetId":8,"x":1},{"x":2,"datasetName":"sales"},{"dataset":null,"datasetName":"Costs"},)"
      R"({"datasetId":0,"datasetName":"Nope"},{"dataset":{"datasetId":8,"home":"local","workspaceId":7}}]})",
      BindingHome::Local, 7, {3, 8}, names);
  // The reference is written in this member order even where the input had another, as in the last
  // entry.
  const std::string ref8 = R"("dataset":{"home":"local","workspaceId":7,"datasetId":8})";
  // Members already present keep their place and new ones go to the end, "datasetId" before
  // "dataset". The third entry had "dataset" first, so its reference stays there and just the id
  // is appended.
  EXPECT_EQ(got.definition,
            R"({"datasets":[{"datasetId":8,"x":1,)" + ref8 + R"(},{"x":2,"datasetName":"sales","datasetId":8,)" +
                ref8 + R"(},{"dataset":{"home":"local","workspaceId":7,"datasetId":3},"datasetName":"Costs","datasetId":3},)"
                R"({"datasetId":0,"datasetName":"Nope"},{)" + ref8 + R"(,"datasetId":8}]})");
  // The entries resolve to 8, 8, 3 and 8, which come back sorted and without repeats as 3, 8.
  EXPECT_EQ(got.result, (ReportDatasets{{3, 8}, {}}));
}

// The "datasetId" they drop leaves its place to the entry's last member; the others stay put.
TEST(CollectReportDatasets, DatasetsElsewhereKeepOnlyTheirReference) {
  // A reference may be an object or an array of home, workspace id and dataset id, and keeps the
  // form it came in. Id 4 is in the catalog, yet a reference to another home outranks it.
  auto got = collect(
      R"({"datasets":[{"datasetId":4,"dataset":["web",9,2],"y":0},{"dataset":{"home":"web","workspaceId":9,"datasetId":2}},)"
      R"({"dataset":{"home":"web","workspaceId":9,"datasetId":5}},)"
      R"({"a":1,"datasetId":4,"dataset":["web",9,2],"b":2,"c":3},{"dataset":["web",9,5],"datasetId":4}]})",
      BindingHome::Local, 7, {4});
  // In the fourth entry "c" moves into the gap, so a, datasetId, dataset, b, c becomes a, c,
  // dataset, b. In the fifth the id is itself last and simply goes.
  EXPECT_EQ(got.definition,
            R"({"datasets":[{"y":0,"dataset":["web",9,2]},{"dataset":{"home":"web","workspaceId":9,"datasetId":2}},)"
            R"({"dataset":{"home":"web","workspaceId":9,"datasetId":5}},)"
            R"({"a":1,"c":3,"dataset":["web",9,2],"b":2},{"dataset":["web",9,5]}]})");
  // References are kept in order of first appearance and compared by content, not form: datasets
  // 2, 2, 5, 2, 5 give 2, 5. The dropped ids 4 do not reach the id list.
  EXPECT_EQ(got.result, (ReportDatasets{{}, {DatasetRef{BindingHome::Web, 9, 2}, DatasetRef{BindingHome::Web, 9, 5}}}));
}

// A "dataset" that is present but unreadable refuses the definition even beside a valid
// "datasetId"; there is no falling back. The report's own home with another workspace counts as an
// unknown dataset, although id 3 is in the catalog.
TEST(CollectReportDatasets, TheFirstFaultyEntryRefusesAndEarlierOnesStayRewritten) {
  struct Case {
    BindingHome home;
    std::string_view entry;
    std::string_view error;
  } cases[] = {
      {BindingHome::Local, R"({"datasetId":99})", "bindingProblem: unknownDataset"},
      {BindingHome::Local, R"({"dataset":{"home":"local","workspaceId":7,"datasetId":99}})", "bindingProblem: unknownDataset"},
      {BindingHome::Local, R"({"dataset":{"home":"local","workspaceId":6,"datasetId":3}})", "bindingProblem: unknownDataset"},
      {BindingHome::Web, R"({"dataset":{"home":"local","workspaceId":7,"datasetId":3}})", "bindingProblem: localReferenceOnWeb"},
      {BindingHome::Local, R"({"dataset":{"home":"document","workspaceId":7,"datasetId":3}})", "bindingProblem: invalidReference"},
      {BindingHome::Local, R"({"dataset":{"home":"web","workspaceId":0,"datasetId":3}})", "bindingProblem: invalidReference"},
      {BindingHome::Local, R"({"dataset":{"home":"web","workspaceId":7}})", "bindingProblem: invalidReference"},
      {BindingHome::Local, R"({"dataset":"web:7:3","datasetId":3})", "bindingProblem: invalidReference"},
  };
  for (const Case& c : cases) {
    // Puts the faulty entry between a good one and a second faulty one, to show where work stops.
    // Doubled braces are fmt's escape for literal ones; the single pair takes the entry.
    const std::string text = fmt::format(R"({{"datasets":[{{"datasetId":3}},{},{{"datasetId":99}}]}})", c.entry);
    auto got = collect(text, c.home, 7, {3});
    // Fatal, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(got.result) << c.entry;
    EXPECT_EQ(got.result.error(), c.error) << c.entry;
    const std::string home = c.home == BindingHome::Web ? "web" : "local";
    // The first entry is rewritten under the report's own home, the refused entry keeps its exact
    // text, and the last, with id 99, is not touched.
    EXPECT_EQ(got.definition,
              fmt::format(R"({{"datasets":[{{"datasetId":3,"dataset":{{"home":"{}","workspaceId":7,"datasetId":3}}}},{},{{"datasetId":99}}]}})",
                          home, c.entry))
        << c.entry;
  }
}

// A model written from the rules, run by Python on definitions its json module writes: big and
// negative numbers, floats that look whole, booleans, escaped non-ASCII names, both reference forms
// and broken ones. Each line holds one case and the model's answer.
constexpr std::string_view kModel = R"PY(
import copy, json, random, sys
random.seed(int(open(sys.argv[1]).read().split()[0]))
HOMES = ["document", "local", "web"]
class Refused(Exception): pass
def ascii_lower(s): return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)
def u64(v): return type(v) is int and 0 <= v < 2**64
def read_ref(v):
    if isinstance(v, dict):
        if not all(k in v for k in ("home", "workspaceId", "datasetId")): return None
        h, w, d = v["home"], v["workspaceId"], v["datasetId"]
    elif isinstance(v, list) and len(v) == 3: h, w, d = v
    else: return None
    if isinstance(h, dict) and len(h) == 1 and list(h.values())[0] is None: h = list(h)[0]
    if h not in HOMES or not u64(w) or not u64(d): return None
    return [h, w, d]
def swap_remove(e, key):
    if key not in e: return
    items = list(e.items())
    at = list(e).index(key)
    items[at] = items[-1]
    items.pop()
    e.clear()
    e.update(items)
def find_named(names, name):
    for i, n in names:
        if n == name: return i
    hits = [i for i, n in names if ascii_lower(n) == ascii_lower(name)]
    return hits[0] if len(hits) == 1 else None
def collect(defn, home, ws, keys, names):
    ids, refs = [], []
    if not isinstance(defn, dict) or not isinstance(defn.get("datasets"), list): return ids, refs
    for e in defn["datasets"]:
        if not isinstance(e, dict): continue
        local = None
        if e.get("dataset") is not None:
            r = read_ref(e["dataset"])
            if r is None or r[0] == "document" or r[1] == 0 or r[2] == 0: raise Refused("invalidReference")
            if r[0] == home:
                if r[1] != ws: raise Refused("unknownDataset")
                if r[2] not in keys: raise Refused("unknownDataset")
                local = r[2]
            elif home == "web": raise Refused("localReferenceOnWeb")
            else:
                swap_remove(e, "datasetId")
                if r not in refs: refs.append(r)
                continue
        elif type(e.get("datasetId")) is int and 0 < e["datasetId"] < 2**64:
            if e["datasetId"] not in keys: raise Refused("unknownDataset")
            local = e["datasetId"]
        elif isinstance(e.get("datasetName"), str):
            local = find_named(names, e["datasetName"])
        if local is None: continue
        e["datasetId"] = local
        e["dataset"] = {"home": home, "workspaceId": ws, "datasetId": local}
        ids.append(local)
    return sorted(set(ids)), refs
WORDS = ["Sales", "sales", "SALES", "Costs", "\u00c9t\u00e9", "\u00e9t\u00e9", "Caf\u00e9 \u2603", "x"]
def some_id(keys): return random.choice(keys + [0, 1, 99, 2**64 - 1, 2**64, -1, 3.0, True, "3", None])
def some_ref(home, ws, keys):
    h = random.choice(HOMES + [home, home, "cloud", {home: None}])
    w = random.choice([ws, ws, ws + 1, 0, 2**64])
    d = some_id(keys)
    if random.random() < 0.2: return [h, w, d]
    r = {"home": h, "workspaceId": w, "datasetId": d}
    if random.random() < 0.1: del r[random.choice(list(r))]
    if random.random() < 0.2: r["extra"] = [1, {"a": None}]
    items = list(r.items()); random.shuffle(items)
    return dict(items)
def some_entry(home, ws, keys):
    if random.random() < 0.05: return random.choice([1, "x", None, [1]])
    e = {}
    for k in random.sample(["dataset", "datasetId", "datasetName", "note"], random.randint(0, 4)):
        if k == "dataset": e[k] = None if random.random() < 0.3 else some_ref(home, ws, keys)
        elif k == "datasetId": e[k] = some_id(keys)
        elif k == "datasetName": e[k] = random.choice(WORDS + [3])
        else: e[k] = {"n": random.random()}
    return e
for _ in range(int(open(sys.argv[1]).read().split()[1])):
    home = random.choice(["local", "web", "document"])
    ws = random.choice([1, 7, 2**63])
    keys = random.sample([3, 8, 12, 2**64 - 1], random.randint(0, 4))
    names = [[random.choice(keys + [5, 0]), random.choice(WORDS)] for _ in range(random.randint(0, 5))]
    defn = {"reportName": "r", "datasets": [some_entry(home, ws, keys) for _ in range(random.randint(0, 6))]}
    if random.random() < 0.05: defn = random.choice([[], {"datasets": {}}, {"x": 1}])
    case = {"home": home, "workspace": ws, "keys": keys, "names": names, "definition": copy.deepcopy(defn)}
    try:
        ids, refs = collect(defn, home, ws, keys, names)
        case["expected"] = {"datasetIds": ids, "references": refs}
    except Refused as refused:
        case["expected"] = {"error": "bindingProblem: " + str(refused)}
    case["expected"]["definition"] = defn
    print(json.dumps(case))
)PY";

// Turns the model's home word into the enum. The model writes three words, so whatever is neither
// "web" nor "local" is "document".
BindingHome home_named(std::string_view word) {
  if (word == "web") return BindingHome::Web;
  if (word == "local") return BindingHome::Local;
  return BindingHome::Document;
}

// Feeds each case the model prints to the collector and compares the rewritten definition, then
// either the error text or both lists. Without python3 the test is skipped, not failed.
TEST(CollectReportDatasets, AgreesWithAPythonModelOnDefinitionsItWrites) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 missing";
  // The model splits this text into its random seed and its number of cases; the second number
  // must equal the count checked at the end.
  const std::vector<std::string> settings{"2718 400"};
  const auto printed = core::test::python_output(kModel, settings);
  ASSERT_TRUE(printed);
  // json.dumps writes no raw line breaks with its default settings, so one line is exactly one
  // case.
  std::istringstream lines(*printed);
  int cases = 0;
  // The count is raised in the loop header so that refused cases, which leave the body through
  // continue, are counted too.
  for (std::string line; std::getline(lines, line); ++cases) {
    const Value c = parsed(line);
    // These references point into c, which has to outlive them within the iteration.
    const auto& fields = *c.if_object();
    const auto& expected = *fields.find("expected")->if_object();
    core::FlatMap<std::uint64_t, core::DatasetSummary> datasets;
    // Keys can be as large as 2**64 - 1, so they are read as unsigned numbers.
    for (const Value& key : *fields.find("keys")->if_array()) datasets.insert_or_assign(*key.if_unsigned(), core::DatasetSummary{});
    std::vector<NamedItem> names;
    // Names may carry the ids 5 and 0, which are never among the keys. The model takes the id of a
    // matched name without looking it up in the catalog, and the collector has to agree.
    for (const Value& pair : *fields.find("names")->if_array()) {
      const auto& p = *pair.if_array();
      names.emplace_back(*p[0].if_unsigned(), std::string(*p[1].if_text()));
    }
    // A copy, because c is const and the collector edits its argument. This is the input as it
    // stood before the model's own rewrite; the rewritten one lies under "expected".
    Value definition = *fields.find("definition");
    auto got = collect_report_datasets(definition, home_named(*fields.find("home")->if_text()),
                                       *fields.find("workspace")->if_unsigned(), datasets, names);
    // Written by one writer, so member order and number forms compare as text.
    EXPECT_EQ(core::json::write_json_text(definition), core::json::write_json_text(*expected.find("definition")))
        << line;
    // The definition was compared before this branch, so a refused case also checks which entries
    // had been rewritten by then.
    if (const Value* error = expected.find("error")) {
      ASSERT_FALSE(got) << line;
      EXPECT_EQ(got.error().to_string(), *error->if_text()) << line;
      continue;
    }
    // The streamed message is evaluated just on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got) << got.error().to_string() << "\n" << line;
    std::vector<std::uint64_t> ids;
    for (const Value& id : *expected.find("datasetIds")->if_array()) ids.push_back(*id.if_unsigned());
    std::vector<DatasetRef> refs;
    // The model prints references in the array form and in order of first appearance, so the
    // comparison below covers order as well as content.
    for (const Value& ref : *expected.find("references")->if_array())
      refs.push_back(core::json::read_json_value<DatasetRef>(ref).value());
    EXPECT_EQ(got->dataset_ids, ids) << line;
    EXPECT_EQ(got->references, refs) << line;
  }
  // Without this, empty or cut-off output would pass, since the loop would merely run fewer times.
  EXPECT_EQ(cases, 400);
}

}  // namespace
}  // namespace tabrix::engine
