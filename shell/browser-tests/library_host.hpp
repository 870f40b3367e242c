#pragma once
// What several browser scenarios stand on: the test host over a data folder of the test's, its
// passwords in the file credential store, "Ann" signed in as the owner of workspace 7 "Sales"
// with its library open, and the library's connection "pg" to a real PostgreSQL, its password
// kept. Datasets are made through the local API, as the front end makes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {

/// The rows of table public.`table` (columns id and price) as psql prints them: "id=price" in id
/// order, one line.
inline std::string price_rows(tabrix::core::test::PostgreSqlServer& pg, std::string_view table) {
  const std::string rows = pg.sql_or_throw("SELECT string_agg(id || '=' || price, ',' ORDER BY id) FROM public." +
                                           std::string(table) + ";");
  return rows.substr(0, rows.find('\n'));
}

class LibraryHost {
 public:
  static constexpr std::uint64_t kLibrary = 7;

  /// The host with the library open and no connection.
  explicit LibraryHost(const tabrix::core::test::TempFolder& folder)
      : host_(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore) {
    expect_ok(host_.ipc("identity_set",
                        R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                        R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false}]}})"));
    expect_ok(host_.ipc("library_open", R"({"workspaceId":7})"));
  }

  /// The host with the library open and connection "pg" named `connection_name` to `pg`.
  LibraryHost(const tabrix::core::test::TempFolder& folder, tabrix::core::test::PostgreSqlServer& pg,
              const std::string& connection_name)
      : LibraryHost(folder) {
    tabrix::core::Connection connection = test::postgres_connection(pg, "pg", connection_name, pg.superuser());
    connection.owner = tabrix::core::LibraryOwner{kLibrary};
    expect_ok(api("PUT", "desktop/connections/pg", tabrix::store::encode_json(connection)));
    expect_ok(host_.ipc("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"));
  }

  /// "{status} {body}" of `method` "/v1/{path}" in library 7, as the pages send it.
  std::string api(std::string method, const std::string& path, std::string body = {},
                  std::string type = "application/json") const {
    const std::string owned =
        path + (path.find('?') == std::string::npos ? "?" : "&") + "owner=" + std::to_string(kLibrary);
    return host_.local_api(std::move(method), owned, std::move(body), std::move(type));
  }

  /// The id of a new dataset of the library named `name` with `fields` (as PUT "/datasets/0"
  /// takes them); "0" and a failure of the test when it is not made.
  std::string made_dataset(const std::string& name, std::string_view fields) const {
    const std::string made = api("PUT", "datasets/0", R"({"name":)" + test::json_text(name) + R"(,"fields":)" +
                                                          std::string(fields) + "}");
    std::smatch id;
    if (!made.starts_with("200 ") || !std::regex_search(made, id, std::regex(R"("datasetId":(\d+))"))) {
      ADD_FAILURE() << name << ": " << made;
      return "0";
    }
    return id[1].str();
  }

  /// Makes dataset `dataset` a copy the library keeps of table public.`table` of connection "pg"
  /// (its `columns`), replaced whole at each refresh; a failure of the test when it is refused.
  void keep_from_table(const std::string& dataset, std::string_view table, std::vector<std::string> columns) const {
    tabrix::core::DatasetBinding binding;
    binding.mode = tabrix::core::BindingMode::Kept;
    binding.workspace_id = kLibrary;
    binding.dataset_id = std::stoull(dataset);
    tabrix::core::QuerySource source;
    source.connection = tabrix::core::LocalConnection{"pg", std::nullopt};
    source.query.object = tabrix::core::ObjectRef{"public." + std::string(table), tabrix::core::ObjectKind::Table};
    source.query.columns = std::move(columns);
    binding.source = std::move(source);
    binding.reload = tabrix::core::ReplaceRule{};
    expect_ok(api("PUT", "datasets/" + dataset + "/binding", tabrix::store::encode_json(binding)));
  }

  static void expect_ok(const std::string& answer) { EXPECT_TRUE(answer.starts_with("200 ")) << answer; }

  test::HostProcess& host() { return host_; }
  const test::HostProcess& host() const { return host_; }

 private:
  test::HostProcess host_;
};

}  // namespace qvr::shell::browser_test
