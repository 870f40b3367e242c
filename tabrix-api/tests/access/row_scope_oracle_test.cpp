// The rows each caller sees through the row scope, against a small Python model of the row-scope
// rules over the same rows: random small workspaces of text datasets, connections of both kinds
// (cycles, self-connections, missing and blank matched fields, connections without fields) and
// row-access documents (starting access, "*" entries, group and user rules, fields the dataset
// lacks), for people, embeds with and without groups, a public link and admins. Each workspace is
// stored twice, once with an index on every field (the connected values come from the rows the
// indexes name) and once without (every row is read), and both must see what the model sees.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/row_scope_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api {
namespace row_scope_oracle_test {
namespace {

using test::TextRow;

// Builds eight workspaces from fixed seeds, turns each into a line of JSON for the Python program
// in kModel and also writes it to the document store under two tenants. World is the one
// description both sides are made from, so model_json and store must carry the same facts. The
// expected text is the model's output cut into one block per workspace. The actual text comes from
// asking the row scope for each caller and dataset in the same order and the same format.
constexpr std::uint64_t kIndexed = test::kTenant;
// One above kIndexed: with steps of ten per workspace the pairs run 5 and 6, 15 and 16, up to 75
// and 76, so no two stored copies share a tenant.
constexpr std::uint64_t kScanned = test::kTenant + 1;

// The model works in two steps. scope walks the connections leading into a dataset, with chain
// holding the datasets still being worked out, and returns a tuple; admits then tests a row
// against that tuple. The order inside scope matters: own rules that give nothing end the walk
// first, a dataset with no incoming connection returns before the limit of eight is checked, and a
// source already on the chain is skipped. When no entry applies, own tries one empty entry, so the
// starting access alone decides. Keys of several fields are joined by \x1f.
constexpr std::string_view kModel = R"PY(
import json, sys

def model(w):
  DS = {int(k): v for k, v in w["datasets"].items()}
  groups = {int(k): set(v) for k, v in w["groups"].items()}
  edges = []  # (source, target, source fields, target fields), connections in id order
  for c in sorted(w["connections"], key=lambda c: c["id"]):
      f = [p[0] for p in c["fields"]]
      t = [p[1] for p in c["fields"]]
      edges.append((c["from"], c["to"], f, t))
      if c["kind"] == "oneToOne":
          edges.append((c["to"], c["from"], t, f))
  ALL, NONE = ("all",), ("none",)

  def cell(row, f):
      return row.get(f, "")

  def reader(c):
      if c["kind"] == "link":
          g = w["linkGroup"]
          return None, [g] if g is not None and g in groups else []
      if c["kind"] == "embed" and c["group"] is not None:
          return None, [c["group"]] if c["group"] in groups else []
      return c["user"], sorted(g for g, members in groups.items() if c["user"] in members)

  def own(ds, c):
      r = DS[ds]["rules"]
      if not r["enabled"]:
          return ALL
      if not r["fieldNames"]:
          return NONE
      user, gl = reader(c)
      entries = []
      if user is not None and str(user) in r["users"]:
          entries.append(r["users"][str(user)])
      entries += [r["groups"][str(g)] for g in gl if str(g) in r["groups"]]
      rules = []
      for e in entries or [{}]:
          rule = {}
          for n in r["fieldNames"]:
              if e.get(n):
                  rule[n] = e[n]
              elif r["startingAccess"].get(n) == "allValues":
                  rule[n] = ["*"]
              else:
                  break
          else:
              rules.append(rule)
      return ("rules", rules) if rules else NONE

  def admits(s, ds, row):
      fields = DS[ds]["fields"]
      if s[0] == "all":
          return True
      if s[0] == "none":
          return False
      if s[0] == "rules":
          return any(all(a == ["*"] or (n in fields and cell(row, n) in a) for n, a in rule.items()) for rule in s[1])
      if s[0] == "keys":
          if not s[1] or any(f not in fields or cell(row, f) == "" for f in s[1]):
              return False
          return "\x1f".join(cell(row, f) for f in s[1]) in s[2]
      return all(admits(p, ds, row) for p in s[1])

  def values(src, sf, s):
      if not sf or s == NONE or any(f not in DS[src]["fields"] for f in sf):
          return set()
      out = set()
      for row in DS[src]["rows"]:
          parts = [cell(row, f) for f in sf]
          if admits(s, src, row) and "" not in parts:
              out.add("\x1f".join(parts))
      return out

  def scope(ds, chain, c):
      o = own(ds, c)
      if o == NONE:
          return NONE
      into = [e for e in edges if e[1] == ds]
      if not into:
          return o
      if len(chain) >= 8:
          return NONE
      chain.append(ds)
      parts = [o]
      for src, _, sf, tf in into:
          if src in chain:
              continue
          s = scope(src, chain, c)
          if s == ALL:
              continue
          if s == NONE:
              chain.pop()
              return NONE
          parts.append(("keys", tf, values(src, sf, s)))
      chain.pop()
      parts = [p for p in parts if p != ALL]
      return ALL if not parts else parts[0] if len(parts) == 1 else ("and", parts)

  out = []
  for i, c in enumerate(w["callers"]):
      for ds in sorted(DS):
          s = ALL if c["admin"] and c["kind"] == "person" else scope(ds, [], c)
          seen = [str(n + 1) for n, row in enumerate(DS[ds]["rows"]) if admits(s, ds, row)]
          out.append(f"{i} {ds}: " + " ".join(seen))
  return out

for line in open(sys.argv[1]):
  print("\n".join(model(json.loads(line))))
)PY";

// Both members must describe the same caller: the first goes to the row scope and the second to
// the model, so a mismatch between them shows up as a difference in rows.
struct Caller {
  core::Principal principal;
  std::string model;  ///< the caller as the model's JSON
};

// The position in this list is the caller number printed at the start of each line on both sides.
// Group 99 is in no catalog, so that embed has neither a person's nor a group's entries to go by.
// The public link claims group 10, which the model is not told: it uses the workspace's linkGroup,
// and the JSON of a link has no user.
std::vector<Caller> callers() {
  using core::AccountRole;
  using test::embedded;
  using test::member;
  // fmt writes a bool as true or false, which is also its JSON spelling.
  const auto person = [](std::uint64_t user, bool admin) {
    return fmt::format(R"({{"kind":"person","user":{},"admin":{}}})", user, admin);
  };
  // No group becomes JSON null, for which the model falls back to the embed's person; a group
  // number, known or not, leaves the person's own entries out.
  const auto embed = [](std::uint64_t user, std::optional<std::uint64_t> group, bool admin) {
    return fmt::format(R"({{"kind":"embed","user":{},"group":{},"admin":{}}})", user,
                       group ? std::to_string(*group) : "null", admin);
  };
  return {
      {member(1, AccountRole::Viewer), person(1, false)},
      {member(2, AccountRole::Editor), person(2, false)},
      {member(3, AccountRole::Viewer), person(3, false)},
      {member(1, AccountRole::Admin), person(1, true)},
      {embedded(member(1, AccountRole::Viewer), 12), embed(1, 12, false)},
      {embedded(member(2, AccountRole::Manager), std::nullopt), embed(2, std::nullopt, false)},
      {embedded(member(1, AccountRole::Viewer), 99), embed(1, 99, false)},
      {embedded(member(1, AccountRole::Admin), std::nullopt), embed(1, std::nullopt, true)},
      {test::public_link(1, 10), R"({"kind":"link","admin":false})"},
  };
}

// The source for both put_dataset and model_json. Rows carry no id here: their position, counted
// from one, is the id both sides report.
struct Dataset {
  std::vector<std::string> fields;
  std::vector<TextRow> rows;
  core::RowAccessDoc rules;
};

// Nothing is escaped, so the texts must be free of quotes and backslashes, as the generator's
// letters and * are. The texts x and y give ["x","y"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "\"" : ",\"") + t + "\"";
  return "[" + out + "]";
}

// Ids are written as strings because JSON object keys must be, and the model looks them up with
// str(). User 1 allowed x in field a gives {"1":{"a":["x"]}}. A field with an empty list is
// written as [], which the model takes as not given.
std::string entries_json(const std::map<std::uint64_t, core::RowAccessEntry>& entries) {
  std::string out;
  for (const auto& [id, entry] : entries) {
    std::string fields;
    for (const auto& [name, allowed] : entry)
      fields += (fields.empty() ? "" : ",") + fmt::format(R"("{}":{})", name, quoted_list(allowed));
    out += (out.empty() ? "" : ",") + fmt::format(R"("{}":{{{}}})", id, fields);
  }
  return "{" + out + "}";
}

/// One random workspace: datasets 1..n with their rows and rules, connections, the groups and
/// the group of report 1's public link.
struct World {
  std::map<std::uint64_t, Dataset> datasets;
  core::Catalog catalog;

  // The order of the draws is part of the workspace: adding or moving a pick changes what the same
  // seed generates from there on.
  explicit World(std::mt19937_64& random) {
    // A plain remainder gives the same workspaces under any standard library, since the C++
    // standard fixes this engine's sequence but not the results of its distributions. n must not
    // be zero.
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    static const std::vector<std::string> kNames = {"a", "b", "c"};
    static const std::vector<std::string> kCells = {"x", "y", "z", ""};
    static const std::vector<std::string> kAllowed = {"x", "y", "z"};
    // Three to five datasets, so ids 1 to 3 are present in every workspace.
    const std::size_t n = 3 + pick(3);
    for (std::uint64_t id = 1; id <= n; ++id) {
      Dataset& d = datasets[id];
      for (const std::string& name : kNames)
        if (pick(3) != 0) d.fields.push_back(name);
      // If the draws leave out all three names, one is put back, so that no dataset is without
      // fields.
      if (d.fields.empty()) d.fields.push_back(kNames[pick(3)]);
      const std::size_t rows = 3 + pick(8);
      for (std::size_t r = 0; r < rows; ++r) {
        // One field in five gets no cell, and one in four of the rest gets a blank one. The model
        // reads both as an empty text.
        TextRow row;
        for (const std::string& f : d.fields)
          if (pick(5) != 0) row.emplace_back(f, kCells[pick(kCells.size())]);
        d.rows.push_back(std::move(row));
      }
      core::RowAccessDoc& doc = d.rules;
      doc.enabled = pick(5) < 3;
      // q is a field no dataset has: a rule that lists values for it admits no row, while * for it
      // does not restrict.
      for (const char* name : {"a", "b", "c", "q"})
        if (pick(3) == 0) doc.field_names.push_back(name);
      // A draw of 0 leaves the field without a starting access, which the model treats like
      // NoAccess.
      for (const std::string& name : doc.field_names)
        if (const std::size_t s = pick(3); s != 0)
          doc.starting_access[name] = s == 1 ? core::StartingAccess::AllValues : core::StartingAccess::NoAccess;
      const auto entry = [&] {
        core::RowAccessEntry e;
        for (const std::string& name : doc.field_names) {
          // 0 leaves the field out, 1 allows *, 2 keeps the empty list that e[name] creates, 3 and
          // 4 give one value, and 5 gives two, which may be equal.
          const std::size_t kind = pick(6);
          if (kind == 0) continue;
          std::vector<std::string>& allowed = e[name];
          if (kind == 1) allowed = {"*"};
          if (kind >= 3) allowed.push_back(kAllowed[pick(3)]);
          if (kind == 5) allowed.push_back(kAllowed[pick(3)]);
        }
        return e;
      };
      // Person 3 is neither here nor in a group, so for that caller the starting access alone
      // decides.
      for (std::uint64_t user : {1, 2})
        if (pick(5) < 3) doc.users[user] = entry();
      for (std::uint64_t g : {10, 11, 12})
        if (pick(2) == 0) doc.groups[g] = entry();
    }
    const std::size_t connections = 1 + pick(5);
    for (std::uint64_t id = 1; id <= connections; ++id) {
      const std::uint64_t from = 1 + pick(n);
      std::uint64_t to = 1 + pick(n);
      // Nine in ten self-connections are moved on to the next dataset, wrapping at the end: with n
      // = 3, a connection from 3 goes to 1.
      if (to == from && pick(10) != 0) to = 1 + (from % n);
      std::vector<core::ConnectionField> pairs;
      // About one connection in twelve has no matched fields and so yields no keys; the others
      // have one or two pairs.
      const std::size_t count = pick(12) == 0 ? 0 : 1 + pick(2);
      for (std::size_t p = 0; p < count; ++p) {
        const auto name = [&] { return pick(10) == 0 ? std::string("q") : kNames[pick(3)]; };
        pairs.push_back({name(), name()});
      }
      auto c = test::connection_summary(id, from, to,
                                        pick(2) == 0 ? core::ConnectionKind::OneToOne : core::ConnectionKind::OneToMany,
                                        std::move(pairs));
      catalog.connections.insert_or_assign(id, std::move(c));
    }
    // model_json writes these memberships out as fixed text, so a change here must be made there
    // too.
    for (auto g : {test::group(10, {1}), test::group(11, {1, 2}), test::group(12, {2})})
      catalog.groups.insert_or_assign(g.group_id, g);
    core::ReportSummary report;
    report.report_id = 1;
    report.public_link = core::PublicLink{};
    report.public_link->enabled = true;
    // No group, one of person 1's, one of person 2's, and one the catalog lacks. The link's own
    // claim of 10 agrees with just one of the four, so following the claim would show.
    static const std::optional<std::uint64_t> kLinkGroups[] = {std::nullopt, 10, 12, 99};
    report.public_link->group_id = kLinkGroups[pick(4)];
    catalog.reports.insert_or_assign(1, report);
  }

  // The result must stay on one line, because the model reads one workspace per line.
  [[nodiscard]] std::string model_json(const std::vector<Caller>& who) const {
    std::string sets;
    for (const auto& [id, d] : datasets) {
      std::string rows;
      // A cell that was left out stays out of the JSON, and a row without cells still becomes {},
      // so the rows after it keep their numbers.
      for (const TextRow& row : d.rows) {
        std::string cells;
        for (const auto& [f, v] : row) cells += (cells.empty() ? "" : ",") + fmt::format(R"("{}":"{}")", f, v);
        rows += (rows.empty() ? "{" : ",{") + cells + "}";
      }
      std::string starting;
      for (const auto& [f, s] : d.rules.starting_access)
        starting += (starting.empty() ? "" : ",") +
                    fmt::format(R"("{}":"{}")", f, s == core::StartingAccess::AllValues ? "allValues" : "noAccess");
      sets += (sets.empty() ? "" : ",") +
              fmt::format(R"("{}":{{"fields":{},"rows":[{}],"rules":{{"enabled":{},"fieldNames":{},)"
                          R"("startingAccess":{{{}}},"users":{},"groups":{}}}}})",
                          id, quoted_list(d.fields), rows, d.rules.enabled, quoted_list(d.rules.field_names), starting,
                          entries_json(d.rules.users), entries_json(d.rules.groups));
    }
    std::string connections;
    for (const auto& [id, c] : catalog.connections) {
      std::string pairs;
      for (const auto& p : c.fields)
        pairs += (pairs.empty() ? "" : ",") + fmt::format(R"(["{}","{}"])", p.from_field, p.to_field);
      connections +=
          (connections.empty() ? "" : ",") +
          fmt::format(R"({{"id":{},"from":{},"to":{},"kind":"{}","fields":[{}]}})", id, c.from_dataset_id,
                      c.to_dataset_id, c.kind == core::ConnectionKind::OneToOne ? "oneToOne" : "oneToMany", pairs);
    }
    std::string callers;
    for (const Caller& c : who) callers += (callers.empty() ? "" : ",") + c.model;
    // Relies on the constructor having added report 1 with a public link; neither is checked here.
    const auto link_group = catalog.reports.find(1)->second.public_link->group_id;
    return fmt::format(R"({{"datasets":{{{}}},"connections":[{}],"groups":{{"10":[1],"11":[1,2],"12":[2]}},)"
                       R"("linkGroup":{},"callers":[{}]}})",
                       sets, connections, link_group ? std::to_string(*link_group) : "null", callers);
  }
};

class RowScopeOracleTest : public ::testing::Test, protected test::RowScopeFixture {
 protected:
  // A failed assertion ends just the function it stands in, so the caller wraps this one in
  // ASSERT_NO_FATAL_FAILURE. Inside this class the name hides the fixture's store member.
  void store(const World& world, std::uint64_t tenant, bool indexed) {
    for (const auto& [id, d] : world.datasets) {
      put_dataset(id, d.fields, d.rows, indexed, tenant);
      put_rules(id, d.rules, tenant);
    }
    put_catalog(world.catalog, tenant);
    EngineRowScopeReads reads(engine, engine::ReadScope::for_request());
    auto view = run(reads.current_view(tenant, 1));
    ASSERT_TRUE(view);
    // Makes sure the two copies really differ; without this, both comparisons could take the same
    // read path unnoticed. Dataset 1 stands for the others, as they are stored with the same flag.
    EXPECT_EQ((*view)->manifest->indexes.empty(), !indexed);
  }

  // Follows the model's line format, with a space after the colon even when no row is seen. A
  // refusal puts its status and message where the ids would be, so it cannot pass for an empty
  // result.
  std::string seen_by_all(const World& world, const std::vector<Caller>& who, std::uint64_t tenant) {
    std::string out;
    for (std::size_t i = 0; i < who.size(); ++i) {
      // The callers belong to the tenant the workspace was stored in.
      core::Principal principal = who[i].principal;
      // Left at kTenant, the principals would be refused in the other tenants. The change is made
      // on a copy because the same callers are used again for the next tenant.
      for (core::Membership& m : principal.memberships) m.tenant_id = tenant;
      if (principal.embed) principal.embed->tenant_id = tenant;
      if (principal.link) principal.link->tenant_id = tenant;
      for (const auto& [id, d] : world.datasets) out += fmt::format("{} {}: {}\n", i, id, seen(principal, id, tenant));
    }
    return out;
  }
};

// Generates the workspaces first so that one Python run serves them all, then stores and compares
// them one at a time.
TEST_F(RowScopeOracleTest, RowsSeenEqualThoseOfThePythonModel) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<Caller> who = callers();
  std::vector<World> worlds;
  std::vector<std::string> inputs;
  // Fixed seeds mean that each run tests the same workspaces, and a failure prints the JSON needed
  // to repeat it in the model alone.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    std::mt19937_64 random(seed);
    worlds.emplace_back(random);
    inputs.push_back(worlds.back().model_json(who));
  }
  const auto printed = core::test::python_output(kModel, inputs);
  ASSERT_TRUE(printed) << "the model failed";
  std::istringstream lines(*printed);
  for (std::size_t w = 0; w < worlds.size(); ++w) {
    std::string expected;
    // The model prints one line per caller and dataset, so nine callers and four datasets take 36
    // lines. Taking too few or too many would shift the blocks of the workspaces after it.
    for (std::size_t n = 0; n < who.size() * worlds[w].datasets.size(); ++n) {
      // Declared inside the loop so that it is empty once the output has ended; a short output
      // then fails the comparison instead of repeating the last line.
      std::string line;
      std::getline(lines, line);
      expected += line + "\n";
    }
    // Each workspace gets tenants of its own: a dataset is created once.
    const std::uint64_t indexed = kIndexed + 10 * w;
    const std::uint64_t scanned = kScanned + 10 * w;
    ASSERT_NO_FATAL_FAILURE(store(worlds[w], indexed, true));
    ASSERT_NO_FATAL_FAILURE(store(worlds[w], scanned, false));
    // EXPECT rather than ASSERT lets the scanned copy be compared even when the indexed one
    // differs, which tells a fault in one read path from a fault in both.
    EXPECT_EQ(seen_by_all(worlds[w], who, indexed), expected) << "indexed: " << inputs[w];
    EXPECT_EQ(seen_by_all(worlds[w], who, scanned), expected) << "scanned: " << inputs[w];
  }
}

}  // namespace
}  // namespace row_scope_oracle_test
}  // namespace tabrix::api
