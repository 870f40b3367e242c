#pragma once
// A workspace of stored text datasets, connections and row-access documents over a real engine,
// with the callers the row-scope tests ask for and the rows each of them sees.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "access/row_scope.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/views/views.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::core {

/// A scope as a short text: Values[{r:x|y}], Keys[k]{1 3}, All[..], AllRows, NoRows.
inline std::string describe(const RowFilter& scope) {
  std::string out;
  if (std::holds_alternative<AllRows>(scope)) return "AllRows";
  if (std::holds_alternative<NoRows>(scope)) return "NoRows";
  if (const auto* any = std::get_if<ValueRules>(&scope)) {
    out = "Values[";
    for (const ValueRule& rule : any->rules) {
      out += "{";
      for (const auto& [name, allowed] : rule) {
        out += name + ":";
        for (const std::string& a : allowed) out += a + "|";
        out += " ";
      }
      out += "}";
    }
    return out + "]";
  }
  if (const auto* keys = std::get_if<KeySet>(&scope)) {
    out = "Keys[";
    for (const std::string& f : keys->key_fields) out += f + " ";
    out += "]{";
    for (const std::string& k : keys->keys) out += k + " ";
    return out + "}";
  }
  out = "All[";
  for (const RowFilter& part : std::get<AllOf>(scope).filters) out += describe(part) + ", ";
  return out + "]";
}

inline void PrintTo(const RowFilter& scope, std::ostream* out) { *out << describe(scope); }

}  // namespace tabrix::core

namespace tabrix::api {

inline void PrintTo(const std::expected<core::RowFilter, ApiError>& scope, std::ostream* out) {
  if (scope)
    *out << core::describe(*scope);
  else
    *out << scope.error().status << " " << scope.error().message;
}

}  // namespace tabrix::api

namespace tabrix::api::test {

inline constexpr std::uint64_t kTenant = 5;

/// A row: field name to text; a field left out has no cell.
using TextRow = std::vector<std::pair<std::string, std::string>>;

inline core::Principal member(std::uint64_t user, core::AccountRole role) {
  core::Principal p;
  p.user_id = user;
  core::Membership m;
  m.tenant_id = kTenant;
  m.role = role;
  p.memberships = {m};
  return p;
}

/// `person` showing report 1 embedded, with the embed's group when given.
inline core::Principal embedded(core::Principal person, std::optional<std::uint64_t> group) {
  core::EmbedScope embed;
  embed.tenant_id = kTenant;
  embed.report_id = 1;
  embed.group_id = group;
  person.embed = std::move(embed);
  return person;
}

/// A public link to `report` whose own claim names `claimed_group`.
inline core::Principal public_link(std::uint64_t report, std::optional<std::uint64_t> claimed_group) {
  core::Principal p;
  p.link = core::LinkScope{kTenant, report, claimed_group, std::nullopt};
  return p;
}

inline core::GroupSummary group(std::uint64_t id, std::set<std::uint64_t> members) {
  core::GroupSummary g;
  g.group_id = id;
  g.name = "G" + std::to_string(id);
  g.members = std::move(members);
  return g;
}

using engine::test::connection_summary;

/// Row access on over `fields`, with rules by user and by group.
inline core::RowAccessDoc rules(std::vector<std::string> fields, std::map<std::uint64_t, core::RowAccessEntry> users,
                                std::map<std::uint64_t, core::RowAccessEntry> groups = {}) {
  core::RowAccessDoc doc;
  doc.enabled = true;
  doc.field_names = std::move(fields);
  doc.users = std::move(users);
  doc.groups = std::move(groups);
  return doc;
}

/// Over the memory document store: the computation reads through the store's interface as on
/// disk, without a disk's syncs.
class RowScopeFixture {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }

  void put_dataset(std::uint64_t id, std::vector<std::string> fields, const std::vector<TextRow>& rows,
                   bool indexed = true, std::uint64_t tenant = kTenant) {
    std::vector<core::json::Object> objects;
    for (const TextRow& row : rows) {
      core::json::Object o;
      for (const auto& [name, text] : row) o.insert(name, core::json::Value(text));
      objects.push_back(std::move(o));
    }
    auto stored =
        run(engine::test::store_text_dataset(*engine, tenant, id, std::move(fields), indexed, std::move(objects)));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  void put_catalog(const core::Catalog& catalog, std::uint64_t tenant = kTenant) {
    auto stored = run(engine::test::store_catalog(*engine, tenant, catalog));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  void put_rules(std::uint64_t dataset, const core::RowAccessDoc& doc, std::uint64_t tenant = kTenant) {
    auto stored = run(engine::test::store_row_access(*engine, tenant, dataset, doc));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  std::expected<core::RowFilter, ApiError> scope_of(const core::Principal& who, std::uint64_t dataset,
                                                    std::uint64_t tenant = kTenant) {
    EngineRowScopeReads reads(engine, engine::ReadScope::for_request());
    return run(dataset_row_scope(reads, nullptr, who, tenant, dataset));
  }

  /// The ids of the dataset's rows that `scope` lets by, read one by one, ascending.
  std::vector<std::uint64_t> rows_under(const core::RowFilter& scope, std::uint64_t dataset,
                                        std::uint64_t tenant = kTenant) {
    EngineRowScopeReads reads(engine, engine::ReadScope::for_request());
    auto view = run(reads.current_view(tenant, dataset));
    EXPECT_TRUE(view) << (view ? "" : view.error().message);
    if (!view) return {};
    const core::RowFilter open = engine::without_all_values_entries(scope);
    std::vector<std::uint64_t> ids;
    const engine::RecordPredicate take = [&](const core::Record& r) {
      if (core::filter_matches(open, engine::view_fields(**view), r)) ids.push_back(r.record_id);
      return false;
    };
    auto walked = run(engine::scan_version_rows(**view, 0, 1, nullptr, false, take));
    EXPECT_TRUE(walked) << (walked ? "" : walked.error().to_string());
    return ids;
  }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  store::DocumentStore store = store::DocumentStore::memory(pool);
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(
      store, engine::EngineSettings{},
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)}));

  /// The rows of `dataset` that `who` sees, or the refusal's message.
  std::string seen(const core::Principal& who, std::uint64_t dataset, std::uint64_t tenant = kTenant) {
    auto scope = scope_of(who, dataset, tenant);
    if (!scope) return std::to_string(scope.error().status) + " " + scope.error().message;
    std::string out;
    for (std::uint64_t id : rows_under(*scope, dataset, tenant)) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
  }
};

}  // namespace tabrix::api::test
