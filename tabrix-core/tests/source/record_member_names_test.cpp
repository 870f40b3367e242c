// The member names the record readers place, at the indexes of their array forms, and what they do
// with a name that is not a member; and where inside a record a refused member stands.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

template <class T>
std::vector<std::string_view> keys_of() {
  return test::member_keys(json_form(std::type_identity<T>{}));
}

/// The members of the variant of union U tagged `tag`.
template <class U>
std::vector<std::string_view> variant_keys_of(std::string_view tag) {
  for (const json::VariantForm& v : json_form(std::type_identity<U>{}).variants)
    if (v.tag == tag && v.record != nullptr) return test::member_keys(*v.record);
  return {};
}

TEST(RecordMemberNames, InTheOrderOfTheArrayForm) {
  struct Members {
    std::vector<std::string_view> keys;
    std::vector<std::string_view> names;
  };
  const Members cases[] = {
      {keys_of<InputValue>(), {"kind", "type", "value", "values", "token", "days"}},
      {keys_of<Filter>(), {"column", "operator", "value"}},
      {keys_of<TextParameter>(), {"name", "type", "list", "delimiter", "required", "default"}},
      {keys_of<Query>(), {"object", "text", "columns", "filters", "parameters", "timeZone"}},
      {keys_of<QueryText>(), {"queryTextId", "name", "inline", "statement", "textHash", "parameters"}},
      {keys_of<ReloadWindow>(), {"field", "from", "to", "parameters", "dropOlderThan"}},
      {keys_of<QueryDefinition>(), {"text", "resultSet", "ownerUserId", "columns", "refresh", "sources", "replay"}},
      {keys_of<RefreshState>(),
       {"lastRunAt", "lastStatus", "lastMessage", "lastRows", "sourceChangedAt", "refreshRequestedAt", "nextDueAt",
        "reloadSinceAt", "claim"}},
      {keys_of<DatasetBinding>(),
       {"mode", "home", "workspaceId", "datasetId", "source", "overwriteOnRefresh", "refreshOnOpen", "refreshSchedule",
        "reload", "publishedTo", "importedAt", "rows"}},
      {variant_keys_of<BindingSource>("query"), {"connection", "query", "queryKey"}},
      {variant_keys_of<SourceConnection>("local"), {"connectionId", "connection"}},
      {variant_keys_of<SourceConnection>("gateway"), {"dataSourceId", "allowPublicReports"}},
      {variant_keys_of<BindingSource>("dataset"), {"workspaceId", "datasetId"}},
  };
  for (const Members& c : cases) EXPECT_EQ(c.keys, c.names) << (c.names.empty() ? "" : c.names.front());
}

// Names are matched exactly, case and spelling included: a near miss is another member, skipped.
TEST(RecordMemberNames, NearMissesAreSkipped) {
  struct Skipped {
    std::string (*read)(std::string_view, const json::Dialect&);
    std::string_view text;
    std::string_view shown;
  };
  const Skipped cases[] = {
      {test::from_text<QueryDefinition>, R"({"text":"t","Text":"u","result_set":4})",
       "missing field `resultSet` at line 1 column 38"},
      {test::from_text<RefreshState>, R"({"claimedBy":"pc","lastRows":2})", R"({"lastStatus":"never","lastRows":2})"},
      {test::from_text<TextParameter>, R"({"name":"n","type":"int","Required":true,"defaults":1})",
       R"({"name":"n","type":"int"})"},
      {test::from_text<QueryRefresh>, R"({"mode":"Manual"})",
       "unknown variant `Manual`, expected one of `manual`, `onChange`, `hourly`, `daily` at line 1 column 16"},
  };
  for (const Skipped& c : cases) EXPECT_EQ(c.read(c.text, json::kRecordDialect), c.shown) << c.text;
}

// A refusal inside a record knows the member it stands in, for the readers of request bodies that
// name it; the message itself is the same wherever the rule stands.
TEST(RecordMemberNames, RefusalsKnowTheirMember) {
  auto alone = read_reload_rule_json(R"({"kind":"snapshot","fill":1})");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().path, "fill");
  auto inside = json::read_json_text<DatasetBinding>(
      R"({"mode":"kept","home":"local","reload":{"kind":"incremental","window":{"field":"d","from":{"kind":"x"}}}})",
      json::kRecordDialect);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().path, "reload.window.from.kind");
  EXPECT_EQ(inside.error().message, "unknown variant `x`, expected one of `fixed`, `relative`, `null`, `lastRun`");
}

}  // namespace
}  // namespace tabrix::core
