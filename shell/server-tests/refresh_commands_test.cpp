// The refresh commands against the test host over HTTP, its library's datasets kept copies of
// tables of a real PostgreSQL and its passwords in the file credential store: what a refresh
// answers by the dataset's rule, another computer's claim, and a second refresh asked for while the
// first still reads (held at the source by a lock the test holds).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "psql_session.hpp"
#include "sales_source.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::refresh_commands_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::HttpClient;
using tabrix::core::test::HttpRequest;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::ServerProcess;
using tabrix::core::test::TempFolder;
using test::PsqlSession;

constexpr std::uint64_t kComputer = core::kComputerTenant;

/// The host on a data folder of its own with the file credential store.
class RefreshHost {
 public:
  // `folder` must outlive this object, since the data folder the host works in lies inside it.
  explicit RefreshHost(const TempFolder& folder)
      : data_(folder.path() / "data"), host_(folder, data_, std::nullopt, test::kFileCredentialStore) {}

  /// The request `method` of "/v1/{path}" in the computer tenant with a JSON `body` to the local
  /// API from the host's pages, as "{status} {body}".
  std::string api(std::string method, const std::string& path, std::string body = {}) const {
    HttpClient client(host_.api().port);
    // `path` must bring no query of its own, because the owner is appended here: "datasets/0" goes
    // out as "/v1/datasets/0?owner=" and the tenant's number.
    auto answer = client.exchange(HttpRequest{std::move(method), "/v1/" + path + "?owner=" + std::to_string(kComputer),
                                              host_.page_headers({{"content-type", "application/json"}}),
                                              std::move(body)});
    // A failed exchange becomes a text that cannot start with "200 ", so the callers' status
    // checks fail and print it.
    return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
  }
  // Only builds the request, for a test that sends it over its own connection to `pages_port()`
  // and collects the answer later; `ipc` returns with the answer already in hand.
  [[nodiscard]] HttpRequest ipc_request(std::string_view cmd, std::string args) const {
    return host_.ipc_request(cmd, std::move(args));
  }
  std::string ipc(std::string_view cmd, std::string args) const { return host_.ipc(cmd, std::move(args)); }

  [[nodiscard]] std::uint16_t pages_port() const { return host_.pages_port(); }
  [[nodiscard]] const std::filesystem::path& data() const { return data_; }

  std::optional<int> finish() { return host_.finish(); }

 private:
  // Must stay declared before `host_`: members are initialised in declaration order, and the host
  // is constructed from this path.
  std::filesystem::path data_;
  test::HostProcess host_;
};

/// A new dataset `name` of the computer tenant bound to `table` through "pg", or why not.
std::expected<std::string, std::string> bound_dataset(const RefreshHost& host, const std::string& name,
                                                      const std::string& table, core::BindingMode mode,
                                                      core::ReloadRule reload) {
  // The 0 in the path stands for a dataset that has no id yet; the id it was given is read from
  // the answer. `name` is pasted in unescaped, so it must hold no quote or backslash.
  const std::string made =
      host.api("PUT", "datasets/0",
               R"({"name":")" + name +
                   R"(","fields":[{"name":"id","type":"number"},{"name":"region","type":"text"},{"name":"amount","type":"number"}]})");
  // The match keeps iterators into `made`, so `made` must stay alive and unchanged for as long as
  // `id` is used.
  std::smatch id;
  if (!made.starts_with("200 ") || !std::regex_search(made, id, std::regex(R"("datasetId":(\d+))")))
    return std::unexpected(made);
  core::DatasetBinding binding;
  binding.mode = mode;
  binding.workspace_id = kComputer;
  binding.dataset_id = std::stoull(id[1]);
  core::QuerySource source;
  // "pg" has to be the id under which the test stores both the connection record and the password.
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public." + table, core::ObjectKind::Table};
  // The same three names as the fields declared when the dataset was made above.
  source.query.columns = {"id", "region", "amount"};
  binding.source = std::move(source);
  binding.reload = std::move(reload);
  const std::string bound = host.api("PUT", "datasets/" + id[1].str() + "/binding", tabrix::store::encode_json(binding));
  if (!bound.starts_with("200 ")) return std::unexpected(bound);
  return id[1].str();
}

// `dataset` goes in as a bare JSON number, so it must be all digits, as `bound_dataset` returns
// it. The workspace is spelled out and has to be the tenant that `kComputer` names, where the
// datasets are made.
std::string run_args(const std::string& dataset, bool everything) {
  return R"({"workspaceId":9000000000000,"datasetId":)" + dataset + R"(,"everything":)" +
         (everything ? "true" : "false") + "}";
}

// Writes beside the target and renames over it, so the running host finds either the old text or
// the whole new one. The stream is a temporary: it is flushed and closed at the end of its
// statement, before the rename.
void write_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next, std::ios::binary) << text;
  std::filesystem::rename(next, path);
}

TEST(RefreshCommands, KeptCopiesOfAPostgreSqlTableRefreshOnceAtATimeAndNotUnderAnotherComputersClaim) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  // Two tables, so that the lock taken later on the second holds up one dataset's refresh only.
  // Each has 4 rows, the count the answers below report.
  test::sales_source_table(pg, "refresh_commands", 4);
  test::sales_source_table(pg, "refresh_commands_held", 4);
  TempFolder folder;
  RefreshHost host(folder);
  const std::string saved = host.api("PUT", "desktop/connections/pg", test::sales_source_connection(pg));
  ASSERT_TRUE(saved.starts_with("200 ")) << saved;
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"),
            "200 null");

  const auto replace = bound_dataset(host, "Replaced", "refresh_commands", core::BindingMode::Kept, core::ReplaceRule{});
  const auto incremental =
      bound_dataset(host, "Incremental", "refresh_commands", core::BindingMode::Kept,
                    core::IncrementalRule{std::nullopt, core::ReloadKeys{{"id"}}, std::nullopt});
  const auto read_through =
      bound_dataset(host, "Read through", "refresh_commands", core::BindingMode::ReadThrough, core::ReplaceRule{});
  const auto held = bound_dataset(host, "Held", "refresh_commands_held", core::BindingMode::Kept, core::ReplaceRule{});
  // Stops the test before the ids are dereferenced below, and shows the answer that refused the
  // dataset.
  for (const auto* made : {&replace, &incremental, &read_through, &held}) ASSERT_TRUE(*made) << made->error();

  EXPECT_EQ(host.ipc("library_refresh_run", run_args(*read_through, false)),
            R"(400 {"code":"notRefreshable","message":"This dataset isn't a kept copy of a database read on this computer."})");
  EXPECT_EQ(host.ipc("library_refresh_run", run_args(*replace, false)),
            R"(200 {"rows":4,"mode":"replace","removed":0,"message":"Refreshed"})");
  // With `everything` set, even the incremental dataset is answered with mode "replace", told
  // apart from a plain replace by its message.
  EXPECT_EQ(host.ipc("library_refresh_run", run_args(*incremental, true)),
            R"(200 {"rows":4,"mode":"replace","removed":0,"message":"Reloaded everything: every row read again"})");
  const std::string status =
      host.ipc("library_refresh_status", R"({"workspaceId":9000000000000,"datasetId":)" + *replace + "}");
  // The whole answer has to match, with only the time left open. The null claim shows that the
  // finished refresh holds the dataset no longer; this is checked before a claim is written by
  // hand below.
  EXPECT_TRUE(std::regex_match(status, std::regex(R"(200 \{"lastRunAt":"[-0-9T:.]+Z","lastStatus":"ok",)"
                                                  R"("lastMessage":"","lastRows":4,"nextDueAt":null,)"
                                                  R"("reloadSinceAt":null,"claim":null\})")))
      << status;

  // Another computer claims the dataset as a shared folder would show it.
  const std::filesystem::path refresh_file =
      host.data() / "documents" / tabrix::engine::dataset_refresh_path(kComputer, std::stoull(*replace));
  // The file must be there already: a claim written to a path the host does not use would test
  // nothing.
  ASSERT_TRUE(std::filesystem::exists(refresh_file)) << refresh_file;
  // The end in 2099 keeps the claim from having run out. The refusal names only the part of
  // `claimedBy` before the slash: "OFFICE-PC/0123456789ab" gives "OFFICE-PC".
  const std::string claimed =
      R"({"lastStatus":"ok","lastRows":4,"claim":{"claimedBy":"OFFICE-PC/0123456789ab","claimedUntil":"2099-01-01T00:00:00Z"}})";
  write_file(refresh_file, claimed);
  EXPECT_EQ(host.ipc("library_refresh_run", run_args(*replace, false)),
            R"(400 {"code":"refreshRunning","message":"OFFICE-PC is refreshing it now; try again when it has finished."})");
  // A refused refresh must leave the other computer's claim byte for byte as it was.
  EXPECT_EQ(tabrix::core::test::file_text(refresh_file), claimed);

  // The first refresh reads the held table and waits at its lock; the second is asked for then.
  PsqlSession locker(pg);
  // The transaction stays open across the later `run` calls, as they share one session. ACCESS
  // EXCLUSIVE is the mode that blocks even a plain SELECT, and "locked" is printed only once the
  // lock is granted.
  ASSERT_EQ(locker.run("BEGIN; LOCK TABLE public.refresh_commands_held IN ACCESS EXCLUSIVE MODE; \\warn locked"),
            "locked");
  // Sent without waiting for its answer, which cannot come while the lock is held; the second
  // request goes over another connection.
  HttpClient first(host.pages_port());
  ASSERT_TRUE(first.send(host.ipc_request("library_refresh_run", run_args(*held, false))));
  // PostgreSQL tells of no lock wait but in its lock table, which the session looks at until the
  // read waits there (for at most 30 s).
  const std::string waiting = "FROM pg_locks WHERE relation = 'public.refresh_commands_held'::regclass AND NOT granted";
  // 3000 rounds of 0.01 s make the 30 s. The session's own lock is granted, so NOT granted finds
  // only the read that waits for it. Without this step the second request could overtake the
  // first.
  ASSERT_EQ(locker.run("DO $$ BEGIN FOR i IN 1..3000 LOOP EXIT WHEN EXISTS (SELECT 1 " + waiting +
                       "); PERFORM pg_sleep(0.01); END LOOP; END $$; \\warn reading"),
            "reading");
  const std::string here = tabrix::core::test::file_text(host.data() / "settings.json");
  std::smatch computer;
  // Takes the computer's name up to the slash, the same cut as with OFFICE-PC above, since the
  // refusal must now name this computer.
  ASSERT_TRUE(std::regex_search(here, computer, std::regex(R"re("computerId":\s*"([^"/]+)/)re"))) << here;
  EXPECT_EQ(host.ipc("library_refresh_run", run_args(*held, true)),
            R"(400 {"code":"refreshRunning","message":")" + computer[1].str() +
                R"( is refreshing it now; try again when it has finished."})");
  // `\gset` puts the count into the psql variable `waiters`, which `\warn` then prints. Had the
  // second request begun a read too, it would wait at the same lock and the count would be 2.
  EXPECT_EQ(locker.run("SELECT count(*) AS waiters " + waiting + " \\gset\n\\warn :waiters"), "1")
      << "the source is read once";
  // Releases the lock; waiting for the first answer before this would block on a read that cannot
  // go on.
  EXPECT_EQ(locker.run("COMMIT; \\warn released"), "released");
  const auto answered = first.response();
  ASSERT_TRUE(answered);
  // The first refresh ends as if it had been alone: the refused request neither stopped it nor
  // turned it into a full reload.
  EXPECT_EQ(std::to_string(answered->status) + " " + answered->body,
            R"(200 {"rows":4,"mode":"replace","removed":0,"message":"Refreshed"})");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::refresh_commands_test
