/*
 * Checks how a name written in a script is matched against a list of candidates, each with a name
 * and perhaps a folder. Tests build the candidates from Stored entries through views() and pass
 * them on with the name and its place in the script. Success is an index into that same list, so
 * the order of the entries matters to the expected numbers.
 */
#include "tabrix-query/syntax/names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tabrix::query {
namespace {

struct Stored {
  std::optional<std::string> folder;
  std::string name;
};

// The folder goes in as a view of the string held in `stored`, so `stored` must outlive the result
// and stay unchanged; a temporary passed here would leave the views dangling.
std::vector<NamedCandidate> views(const std::vector<Stored>& stored) {
  std::vector<NamedCandidate> out;
  for (const Stored& s : stored)
    out.push_back({s.folder ? std::optional<std::string_view>(*s.folder) : std::nullopt, s.name});
  return out;
}

TEST(ResolveDatasetName, Table) {
  struct Case {
    std::vector<Stored> candidates;
    std::optional<std::string> folder;
    std::string name;
    std::variant<std::size_t, std::string> result;  // the index chosen, or the message
  };
  const std::string no_sales = "There is no dataset named 'Sales' that you can open";
  const Case cases[] = {
      {{{std::nullopt, "Sales"}, {"Finance", "Sales"}}, std::nullopt, "Sales", 0u},
      {{{"Finance", "Sales"}, {std::nullopt, "Sales"}}, std::nullopt, "Sales", 1u},
      {{{std::nullopt, "Sales"}, {"Finance", "Sales"}}, "finance", "SALES", 1u},
      {{{"Finance", "Sales"}, {"Ops", "Sales"}}, std::nullopt, "Sales",
       "More than one dataset is named 'Sales' (Finance.Sales, Ops.Sales). Name it with its "
       "folder, as Finance.Sales"},
      {{{"Ops", "Sales"}, {"Finance", "Sales"}}, "Ops", "Sales", 0u},
      {{{"ops", "Sales"}, {"Finance", "Sales"}}, std::nullopt, "sales",
       "More than one dataset is named 'sales' (Finance.Sales, ops.Sales). Name it with its folder, "
       "as Finance.Sales"},
      {{{"Finance", "Sales"}}, std::nullopt, "Sales", 0u},
      {{{"Finance", "Sales"}}, "Other", "Sales",
       "There is no dataset named 'Other.Sales' that you can open"},
      {{{std::nullopt, "Sales"}}, "Finance", "Sales",
       "There is no dataset named 'Finance.Sales' that you can open"},
      {{}, std::nullopt, "Sales", no_sales},
      {{{std::nullopt, "\u00C4pfel"}}, std::nullopt, "\u00E4pfel",
       "There is no dataset named '\u00E4pfel' that you can open"},
      {{{"F", "Sales"}, {"f", "sales"}}, "F", "SALES", 0u},
      {{{"F", "Sales"}, {"f", "sales"}}, std::nullopt, "Sales",
       "More than one dataset is named 'Sales' (F.Sales, f.sales). Name it with its folder, as "
       "F.Sales"},
  };
  for (const Case& c : cases) {
    const auto candidates = views(c.candidates);
    // 3 and 8 are the name's place in the script; the refusal must carry them back unchanged.
    auto got = resolve_dataset_name(candidates, c.folder, c.name, 3, 8);
    if (const auto* index = std::get_if<std::size_t>(&c.result)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *index) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), ScriptError::at(std::get<std::string>(c.result), 208, 3, 8));
    }
  }
}

TEST(ResolveReplayName, Table) {
  const std::vector<Stored> stored = {{"Finance", "Refresh"}, {"Ops", "Refresh"}, {"Ops", "Load"}};
  const auto candidates = views(stored);
  auto ambiguous = resolve_replay_name(candidates, ReplayName{std::nullopt, "Refresh", 5, 12});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(),
            ScriptError::at("More than one replay query is named [Refresh] (Finance.[Refresh], "
                            "Ops.[Refresh]). Name it with its folder",
                            208, 5, 12));
  EXPECT_EQ(resolve_replay_name(candidates, ReplayName{"finance", "refresh", 0, 0}), 0u);
  EXPECT_EQ(resolve_replay_name(candidates, ReplayName{std::nullopt, "load", 0, 0}), 2u);
  // A replay name without a match is no error but a result holding nothing, unlike a dataset name,
  // which is refused. Only an ambiguous name is an error here.
  EXPECT_EQ(resolve_replay_name(candidates, ReplayName{std::nullopt, "Nothing", 0, 0}), std::nullopt);
  EXPECT_EQ(resolve_replay_name(candidates, ReplayName{"Other", "Load", 0, 0}), std::nullopt);
}

TEST(QualifiedNameText, FolderAndName) {
  EXPECT_EQ(qualified_name_text(std::nullopt, "Sales"), "Sales");
  EXPECT_EQ(qualified_name_text("Finance", "Sales"), "Finance.Sales");
}

}  // namespace
}  // namespace tabrix::query
