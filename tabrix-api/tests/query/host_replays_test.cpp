// Replay queries saved, dropped and looked up by a Workbench run, on the real engine over a shared
// file store: the catalog and the documents are the engine's own, read back as the store has them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "query/host_replays.hpp"
#include "query/replay_definition.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-query/syntax/tree.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::api::host_replays_test {
namespace {

namespace asio = boost::asio;
using core::AccountRole;
using query::ScriptError;

// Drives save_replay, drop_replay and find_replay with CREATE, CREATE OR ALTER and DROP requests,
// then checks both what the caller is told and what the store holds afterwards. ReplayFixture
// supplies the engine, a clock moved by hand and the ReplayServices callbacks; a test picks a
// RunCaller, sends a request through the fixture and reads the catalog entry and its document back
// with the engine's loaders. The two are read separately, since a save has to keep them in step.
// Tests that need a broken state write or delete documents behind the catalog's back. The last
// test calls is_read_only_script on a catalog built in memory, with no store.
constexpr std::uint64_t kTenant = 5;
constexpr std::uint64_t kOther = 6;  // another workspace on the same store
constexpr std::uint64_t kMe = 7;
constexpr std::uint64_t kSomeoneElse = 100;

// A role becomes a membership of kTenant and of no other workspace, whatever tenants holds. A
// principal for kOther, or one that has access without a role, must therefore come in through
// tenants. With neither, the result is a user who is not a member anywhere.
core::Principal person(std::uint64_t user, std::optional<AccountRole> role, std::vector<std::uint64_t> tenants = {}) {
  core::Principal p;
  p.user_id = user;
  if (role) {
    core::Membership m;
    m.tenant_id = kTenant;
    m.role = *role;
    p.memberships.push_back(m);
  }
  p.tenants = std::move(tenants);
  return p;
}

struct ReplayFixture : engine::test::StoreFixture {
  // Time stands still until a test advances this clock, so two saves in a row would carry the same
  // timestamps.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  // Built from store and clock, so it has to stay below clock: members are initialised in the
  // order they are declared, after the base class.
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, clock);
  // Counts the calls of forget_catalog. A save or drop that changed something is expected to add
  // one, however many catalog events it caused.
  int forgotten = 0;
  // Makes cached_catalog fail from the moment it is set. The fixture's own catalog() does not go
  // through that callback and keeps working.
  bool catalog_fails = false;

  // Leaves writeback_label and ask as RunCaller sets them; a test that needs write-back or Ask
  // sets them on the returned caller.
  RunCaller caller(core::Principal principal, std::uint64_t workspace = kTenant) {
    RunCaller c;
    c.engine = engine;
    c.workspace_id = workspace;
    c.scope = engine::ReadScope::for_request();
    c.principal = std::move(principal);
    return c;
  }
  RunCaller editor() { return caller(person(kMe, AccountRole::Editor)); }
  RunCaller other_editor() { return caller(person(kSomeoneElse, AccountRole::Editor)); }

  // The catalog cache stands in as a fresh read each time: what a cache that was forgotten reads.
  ReplayServices services(std::uint64_t workspace = kTenant) {
    // The callbacks capture this fixture, and cached_catalog is a coroutine lambda whose captures
    // live in the closure, not in the coroutine's frame. The closure must therefore outlive the
    // awaitable, which is why callers keep the services in a named local until run returns.
    ReplayServices s;
    s.cached_catalog = [this, workspace]()
        -> asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> {
      if (catalog_fails) co_return std::unexpected(ApiError{503, "busy", "catalog cache unavailable", std::nullopt});
      auto read = co_await engine::load_catalog(*engine, workspace);
      if (!read) co_return std::unexpected(ApiError{500, "internal", read.error().to_string(), std::nullopt});
      co_return std::make_shared<const core::Catalog>(std::move(*read));
    };
    // Nothing needs clearing here, because cached_catalog loads anew on each call; counting is
    // enough.
    s.forget_catalog = [this] { ++forgotten; };
    return s;
  }

  // What the runner hands over for a CREATE [OR ALTER] REPLAY statement.
  static query::ReplaySaveRequest request(const std::string& text) {
    auto create = parse_replay_definition(text);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // parsed result. The check does not stop the test, hence the early return of an empty request
    // below.
    EXPECT_TRUE(create) << create.error().message;
    query::ReplaySaveRequest r;
    if (!create) return r;
    r.name = create->statement.name.name;
    r.folder = create->statement.name.folder;
    r.or_alter = create->statement.or_alter;
    r.text = create->statement.text;
    return r;
  }

  // The services are made for the caller's own workspace, so a caller built for kOther reads and
  // changes the catalog of kOther.
  std::expected<query::SavedReplay, ScriptError> save(const RunCaller& who, const std::string& text) {
    const ReplayServices s = services(who.workspace_id);
    return run(save_replay(who, s, request(text)));
  }
  // True means a replay query was dropped and false that none has this name; refusals come back as
  // errors. The two zeros fill the name's position, which no drop test looks at.
  std::expected<bool, ScriptError> drop(const RunCaller& who, std::optional<std::string> folder, std::string name) {
    const ReplayServices s = services(who.workspace_id);
    return run(drop_replay(who, s, query::ReplayName{std::move(folder), std::move(name), 0, 0}));
  }
  // Three outcomes are possible: an error, a success holding nothing when no such replay query
  // exists, and the replay query. The position 3, 9 is arbitrary but not zero, so that a test can
  // see it come back in an error.
  std::expected<std::optional<query::ReplayQuery>, ScriptError> find(const RunCaller& who,
                                                                     std::optional<std::string> folder,
                                                                     std::string name) {
    const ReplayServices s = services(who.workspace_id);
    return run(find_replay(who, s, query::ReplayName{std::move(folder), std::move(name), 3, 9}));
  }
  core::Catalog catalog(std::uint64_t workspace = kTenant) {
    auto read = run(engine::load_catalog(*engine, workspace));
    EXPECT_TRUE(read) << read.error().to_string();
    // A failed read has already been recorded by the check above, so the test goes on with an
    // empty catalog instead of reading the value of an error.
    return read.value_or(core::Catalog{});
  }
  // Looks in kTenant only and goes by id, not through the catalog, so it can also show a document
  // that differs from its entry.
  core::ReplayQueryDoc doc(std::uint64_t id) {
    auto read = run(engine::load_replay_query(store, kTenant, id));
    EXPECT_TRUE(read) << read.error().to_string();
    return read.value_or(core::ReplayQueryDoc{});
  }
};

// Number and message are joined so that one expected string in a table checks both.
std::string error_text(const ScriptError& e) { return fmt::format("{} {}", e.number, e.message); }

// Drops the value of a success: a drop that found nothing, holding false, also reads as "ok".
// Tests that care about the difference look at the catalog as well.
template <class T>
std::string outcome(const std::expected<T, ScriptError>& result) {
  return result ? "ok" : error_text(result.error());
}

// Names and folders are compared without regard to case, and the refusal quotes the stored
// spelling: FINANCE.Sales is told about Finance.[sales]. The cases share one fixture, so an
// accepted one stays in the catalog for those after it.
TEST(HostReplays, CreateOfANameTakenInAnotherCaseNamesTheStoredOne) {
  ReplayFixture f;
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY sales AS SELECT 1 AS x"));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Finance.sales AS SELECT 2 AS x"));
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"CREATE REPLAY Sales AS SELECT 3 AS x",
       "50006 There is already a replay query named [sales]. Use CREATE OR ALTER REPLAY"},
      {"CREATE REPLAY FINANCE.Sales AS SELECT 3 AS x",
       "50006 There is already a replay query named Finance.[sales]. Use CREATE OR ALTER REPLAY"},
      // Another folder is another replay query.
      {"CREATE REPLAY Ops.Sales AS SELECT 3 AS x", "ok"},
      // A text that ends with a second statement is refused, not cut.
      {"CREATE REPLAY Two AS BEGIN SELECT 1 AS x END; SELECT 2 AS y",
       "50006 a replay query's text must be one CREATE REPLAY statement"},
      {"CREATE REPLAY [a[b] AS SELECT 1 AS x", "50006 invalid: a replay query's name cannot contain [ or ]"},
  };
  for (const Case& c : cases) {
    // The request is put together here and not by request(), which would count a text that does
    // not parse as a test failure.
    query::ReplaySaveRequest r;
    r.text = c.text;
    if (auto create = parse_replay_definition(c.text)) {
      r.name = create->statement.name.name;
      r.folder = create->statement.name.folder;
    } else {
      // The parser gives no name for a refused text, so the name written in it is filled in and
      // the save itself has to refuse the text.
      r.name = "Two";
    }
    const ReplayServices s = f.services();
    EXPECT_EQ(outcome(f.run(save_replay(f.editor(), s, std::move(r)))), c.expected) << c.text;
  }
  // The two saved at the start and Ops.Sales; a refused case must leave no entry behind.
  EXPECT_EQ(f.catalog().replay_queries.size(), 3u);
}

// The limit is inclusive: 200000 characters pass and 200001 do not.
TEST(HostReplays, TheTextMayHold200000CharactersNotBytes) {
  ReplayFixture f;
  // Two bytes a character: a limit counted in bytes would refuse both texts.
  const std::string head = "CREATE REPLAY Big AS SELECT /*";
  const std::string tail = "*/ 1 AS x";
  // Head and tail are plain ASCII, so their byte sizes are also their character counts: 30 and 9,
  // which leaves 199961 for the filler. The whole text is then 200000 characters in 399961 bytes.
  // The filler sits inside a comment, so the statement stays valid at any length.
  const std::size_t fill = 200000 - head.size() - tail.size();
  std::string filler;
  for (std::size_t i = 0; i < fill; ++i) filler += "é";
  const std::string exact = head + filler + tail;
  auto saved = f.save(f.editor(), exact);
  ASSERT_TRUE(saved) << saved.error().message;
  // The stored text must equal the one sent, comment included; a text cut or tidied on the way
  // would differ here.
  EXPECT_EQ(f.doc(f.catalog().replay_queries.begin()->first).text, exact);

  // Bog is as long as Big, so the one extra character is the only difference in length, and a new
  // name keeps the refusal from being about a namesake.
  const std::string over = "CREATE REPLAY Bog AS SELECT /*" + filler + "é" + tail;
  ASSERT_EQ(core::char_count(over), 200001u);
  EXPECT_EQ(outcome(f.save(f.editor(), over)), "50006 invalid: the query text is over 200000 characters");
  EXPECT_EQ(f.catalog().replay_queries.size(), 1u);
}

// Saves every text at once, as that many runs would: each in a task of its own on the one
// io_context, their store calls meeting in the blocking pool.
std::vector<std::expected<query::SavedReplay, ScriptError>> save_all_at_once(ReplayFixture& f,
                                                                              const std::vector<std::string>& texts) {
  // The tasks share the caller and the services by reference. Both stay alive long enough because
  // io.run() below returns only after the tasks have ended.
  const RunCaller me = f.editor();
  const ReplayServices s = f.services();
  // Sized before any task starts, so each task can write its own slot by index without the vector
  // moving. An empty slot means that the task never got to its result.
  std::vector<std::optional<std::expected<query::SavedReplay, ScriptError>>> results(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only queues the task: no save starts before io.run(), so they overlap instead of finishing
    // one by one. The index is captured by value because the loop variable has gone by the time
    // the task runs.
    asio::co_spawn(
        f.io,
        [&, i]() -> asio::awaitable<void> {
          query::ReplaySaveRequest r = ReplayFixture::request(texts[i]);
          results[i] = co_await save_replay(me, s, std::move(r));
        },
        asio::detached);
  }
  f.io.run();
  // Running out of work leaves an io_context stopped, and a later run() would return at once
  // without doing anything. The restart lets it be used again.
  f.io.restart();
  std::vector<std::expected<query::SavedReplay, ScriptError>> out;
  for (auto& r : results) {
    EXPECT_TRUE(r.has_value()) << "every save completes";
    // An empty slot turns into an error, so callers get one result for each text, in the order of
    // the texts.
    out.push_back(r ? std::move(*r) : std::unexpected(ScriptError::make("never completed", 0)));
  }
  return out;
}

TEST(HostReplays, TwentyConcurrentSavesIntoOneCatalogLoseNone) {
  ReplayFixture f;
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(fmt::format("CREATE REPLAY R{} AS SELECT {} AS x", i, i));
  for (const auto& r : save_all_at_once(f, texts)) ASSERT_TRUE(r) << r.error().message;
  const core::Catalog cat = f.catalog();
  std::set<std::string> names;
  for (const auto& [id, summary] : cat.replay_queries) {
    names.insert(summary.name);
    // Had two saves been given the same id, the later document would have replaced the earlier one
    // and its name would not match the summary.
    EXPECT_EQ(f.doc(id).name, summary.name) << "each summary has its own document";
  }
  EXPECT_EQ(names.size(), 20u);
  // Twenty saves move the next id to exactly 21, so a save that had to try again must not use up a
  // second id.
  EXPECT_EQ(cat.next_replay_query_id, 21u);
}

// Each of the eight may find the name free when it starts, so the check for a namesake has to hold
// at the moment the entry is written. Which of them wins is left open.
TEST(HostReplays, ConcurrentCreatesOfOneNameListItOnce) {
  ReplayFixture f;
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(fmt::format("CREATE REPLAY Same AS SELECT {} AS x", i));
  int saved = 0;
  for (const auto& r : save_all_at_once(f, texts)) {
    if (r) {
      ++saved;
    } else {
      EXPECT_EQ(r.error().number, query::kScriptBadRequest) << r.error().message;
    }
  }
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(f.catalog().replay_queries.size(), 1u);
}

// Each row makes one replay query, then has the caller change it and drop it, in that order. The
// caller is kMe throughout, and only the role, the mode and the owner vary.
TEST(HostReplays, OwnerRulesOfChangingAndDropping) {
  struct Case {
    const char* who;
    core::Principal principal;
    // Decides who creates it: kMe or kSomeoneElse.
    bool own;  // the replay query is the caller's own
    bool writeback = false;
    bool ask = false;
    const char* change;
    const char* drop;
  };
  const char* kChange = "50003 Only the owner of [r] and workspace admins can change it";
  const char* kDrop = "50003 Only the owner of [r] and workspace admins can drop it";
  const Case cases[] = {
      {"editor, own", person(kMe, AccountRole::Editor), true, false, false, "ok", "ok"},
      {"editor, another's", person(kMe, AccountRole::Editor), false, false, false, kChange, kDrop},
      {"manager, another's", person(kMe, AccountRole::Manager), false, false, false, kChange, kDrop},
      {"admin, another's", person(kMe, AccountRole::Admin), false, false, false, "ok", "ok"},
      {"owner, another's", person(kMe, AccountRole::Owner), false, false, false, "ok", "ok"},
      {"tenants only, own", person(kMe, std::nullopt, {kTenant}), true, false, false, "ok", "ok"},
      {"tenants only, another's", person(kMe, std::nullopt, {kTenant}), false, false, false, kChange, kDrop},
      {"viewer, own", person(kMe, AccountRole::Viewer), true, false, false,
       "50003 Viewers can't use the Query Workbench for saving replay queries",
       "50003 Viewers can't use the Query Workbench for dropping replay queries"},
      // Write-back skips the editor check, never the owner rule.
      {"viewer writing back, own", person(kMe, AccountRole::Viewer), true, true, false, kChange, kDrop},
      {"admin in Ask", person(kMe, AccountRole::Admin), true, false, true,
       "50003 Ask doesn't allow this: saving replay queries", "50003 Ask doesn't allow this: dropping replay queries"},
      {"not a member", person(kMe, std::nullopt), true, false, false,
       "50003 Viewers can't use the Query Workbench for saving replay queries",
       "50003 Viewers can't use the Query Workbench for dropping replay queries"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row keeps versions and entries from carrying over, so version 2 can
    // only come from this row's change.
    ReplayFixture f;
    // The maker is an Editor even where the row tests a Viewer or an outsider, since those could
    // not have created it. This is the case of an owner whose role has since been lowered.
    const RunCaller maker = c.own ? f.caller(person(kMe, AccountRole::Editor)) : f.other_editor();
    ASSERT_TRUE(f.save(maker, "CREATE REPLAY r AS SELECT 1 AS x"));
    RunCaller who = f.caller(c.principal);
    if (c.writeback) who.writeback_label = "run 4";
    if (c.ask) who.ask = core::AskScope{};
    EXPECT_EQ(outcome(f.save(who, "CREATE OR ALTER REPLAY r AS SELECT 2 AS x")), c.change) << c.who;
    // The catalog holds a single entry, so the first one is it. The id is copied out before the
    // temporary catalog ends with the statement.
    const std::uint64_t id = f.catalog().replay_queries.begin()->first;
    const core::ReplayQueryDoc after = f.doc(id);
    if (std::string(c.change) == "ok") {
      EXPECT_EQ(after.version, 2u) << c.who;
      EXPECT_EQ(after.owner_user_id, maker.principal.user_id) << c.who << ": changing keeps the owner";
      EXPECT_EQ(after.updated_by, kMe) << c.who;
    } else {
      // A refused change must leave the document as it was, not only report an error.
      EXPECT_EQ(after.version, 1u) << c.who;
    }
    // Asks for R where r is stored, so the drop must match without case, and its refusal still
    // names [r].
    EXPECT_EQ(outcome(f.drop(who, std::nullopt, "R")), c.drop) << c.who;
    EXPECT_EQ(f.catalog().replay_queries.empty(), std::string(c.drop) == "ok") << c.who;
  }
}

TEST(HostReplays, SavesAndDropsChangeTheCatalogAndTellIt) {
  ReplayFixture f;
  engine::EngineEventReceiver events = engine::subscribe_engine_events(*f.engine, f.io.get_executor());
  // Empties the queue as it counts, so each call tells how many catalog changes came since the
  // call before. Other kinds of event are taken out but not counted.
  auto notices = [&events] {
    int n = 0;
    while (auto got = events.try_recv()) {
      if (*got && std::holds_alternative<core::events::CatalogChanged>(**got)) ++n;
    }
    return n;
  };

  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Load (@from DATE, @to DATE LIST) AS SELECT 1 AS x"));
  EXPECT_EQ(notices(), 2) << "a new replay query reserves its id, then lists itself";
  EXPECT_EQ(f.forgotten, 1);
  const core::Catalog created = f.catalog();
  ASSERT_EQ(created.replay_queries.size(), 1u);
  const std::uint64_t id = created.replay_queries.begin()->first;
  // The id after the one just listed is next, so one save used one id.
  EXPECT_EQ(created.next_replay_query_id, id + 1);
  const core::ReplayQueryDoc first = f.doc(id);
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.owner_user_id, kMe);
  // The parameters are taken from the statement's text, with LIST kept as part of the type.
  EXPECT_EQ(first.params, (std::vector<core::ReplayParamDoc>{{"@from", "DATE", std::nullopt},
                                                              {"@to", "DATE LIST", std::nullopt}}));

  // Without this step the second save would get the same time as the first, and the check that
  // updated_at moved could not hold.
  f.clock->advance(std::chrono::seconds(60));
  // Differs from the stored name only in case, so it changes the same document: the id stays, the
  // version rises and the new spelling replaces the old.
  ASSERT_TRUE(f.save(f.editor(), "CREATE OR ALTER REPLAY load AS SELECT 2 AS x"));
  EXPECT_EQ(notices(), 1) << "a change only lists itself again";
  const core::ReplayQueryDoc second = f.doc(id);
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(second.name, "load");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_NE(second.updated_at, first.updated_at);
  EXPECT_EQ(f.catalog().next_replay_query_id, id + 1);
  EXPECT_EQ(f.catalog().replay_queries.at(id).name, "load");
  // A name is stored trimmed, and looked for so: a request whose name keeps white space (the
  // parser's names never do) changes the stored one instead of meeting it as a namesake.
  query::ReplaySaveRequest spaced = ReplayFixture::request("CREATE OR ALTER REPLAY load AS SELECT 3 AS x");
  spaced.name = " load ";
  const ReplayServices s = f.services();
  auto respaced = f.run(save_replay(f.editor(), s, std::move(spaced)));
  ASSERT_TRUE(respaced) << respaced.error().message;
  EXPECT_EQ(notices(), 1);
  EXPECT_EQ(f.doc(id).version, 3u);
  EXPECT_EQ(f.catalog().replay_queries.size(), 1u);

  // The fallback is the opposite of what is expected, here and in the next drop, so an error
  // cannot pass for the right answer.
  EXPECT_EQ(f.drop(f.editor(), std::nullopt, "nothing").value_or(true), false);
  EXPECT_EQ(notices(), 0);
  EXPECT_EQ(f.drop(f.editor(), std::nullopt, "LOAD").value_or(false), true);
  EXPECT_EQ(notices(), 1);
  // Three saves and one drop; the drop that found nothing leaves the cache alone.
  EXPECT_EQ(f.forgotten, 4);
  EXPECT_TRUE(f.catalog().replay_queries.empty());
  EXPECT_FALSE(f.bytes(engine::replay_query_path(kTenant, id))) << "the document goes with its entry";

  // Comes last because saves in this fixture fail from here on. The cache's message reaches the
  // script under number 50003.
  f.catalog_fails = true;
  EXPECT_EQ(outcome(f.save(f.editor(), "CREATE REPLAY x AS SELECT 1 AS x")), "50003 catalog cache unavailable");
}

TEST(HostReplays, ExecFindsOnlyTheListedReplayQueriesOfTheWorkspace) {
  ReplayFixture f;
  // The odd spacing is deliberate: the stored text must keep it, while the parameter's description
  // comes back with single spaces.
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Visible (@from DATE =  '2024-01-01' ) AS SELECT 1 AS x"));
  // Asked for by someone who does not own it: finding a replay query, unlike changing one, does
  // not depend on the owner.
  auto found = f.find(f.other_editor(), std::nullopt, "visible");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "Visible");
  EXPECT_EQ((*found)->text, "CREATE REPLAY Visible (@from DATE =  '2024-01-01' ) AS SELECT 1 AS x");
  EXPECT_EQ((*found)->parameters, std::vector<std::string>{"@from DATE = '2024-01-01'"});
  EXPECT_TRUE((*found)->read_only);

  // A document no catalog entry lists (a drop caught half-way), and an entry whose document is gone.
  core::ReplayQueryDoc hidden = f.doc((*found)->id);
  // An id well away from the few this catalog hands out, so the stray document does not overwrite
  // a listed one.
  hidden.replay_query_id = 40;
  hidden.name = "Hidden";
  ASSERT_TRUE(f.run(engine::write_replay_query(f.store, kTenant, hidden)));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Gone AS SELECT 1 AS x"));
  // The map is ordered by id and ids rise, so the last entry is the one saved just above.
  const std::uint64_t gone = std::prev(f.catalog().replay_queries.end())->first;
  ASSERT_TRUE(f.run(engine::delete_replay_query(f.store, kTenant, gone)));
  // Another workspace's replay query.
  ASSERT_TRUE(f.save(f.caller(person(kMe, std::nullopt, {kOther}), kOther), "CREATE REPLAY Elsewhere AS SELECT 1 AS x"));

  // Each of these is a success that holds nothing, not an error, so a half-finished drop looks the
  // same as a name that never existed.
  for (const char* name : {"Hidden", "Gone", "Elsewhere", "Nothing"}) {
    auto missing = f.find(f.editor(), std::nullopt, name);
    ASSERT_TRUE(missing) << name << ": " << missing.error().message;
    EXPECT_FALSE(*missing) << name;
  }
  ASSERT_TRUE(f.run(engine::write_replay_query(f.store, kTenant, hidden)));

  // Namesakes only in folders need the folder; one alone does not.
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Finance.Refresh AS SELECT 1 AS x"));
  auto single = f.find(f.editor(), std::nullopt, "refresh");
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->folder, "Finance");
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Ops.Refresh AS SELECT 1 AS x"));
  auto ambiguous = f.find(f.editor(), std::nullopt, "Refresh");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(),
            ScriptError::at(
                "More than one replay query is named [Refresh] (Finance.[Refresh], Ops.[Refresh]). Name it with its folder",
                query::kScriptMissingObject, 3, 9));

  // A stored text that is not one CREATE REPLAY statement is refused when it is run.
  core::ReplayQueryDoc damaged = f.doc((*found)->id);
  // Written straight to the store, because a save would refuse it. The second statement would drop
  // another replay query if the text were run as it stands.
  damaged.text = "CREATE REPLAY Visible AS BEGIN SELECT 1 AS x END; DROP REPLAY Ops.Refresh";
  ASSERT_TRUE(f.run(engine::write_replay_query(f.store, kTenant, damaged)));
  EXPECT_EQ(outcome(f.find(f.editor(), std::nullopt, "Visible")),
            "50006 a replay query's text must be one CREATE REPLAY statement");
}

// The order of the saves matters: Reader and Dropper have to be in the catalog before the replay
// queries that run them are judged. Saving Dropper does not run it, so Reader is still listed at
// the end.
TEST(HostReplays, ReadOnlyFollowsTheReplayQueriesABodyRuns) {
  ReplayFixture f;
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Reader AS SELECT 1 AS x"));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY Dropper AS DROP REPLAY Reader"));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY CallsReader AS EXEC Reader"));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY CallsDropper AS EXEC Dropper"));
  ASSERT_TRUE(f.save(f.editor(), "CREATE REPLAY CallsNobody AS EXEC Nobody"));
  std::map<std::string, bool> read_only;
  for (const auto& [id, summary] : f.catalog().replay_queries) {
    read_only[summary.name] = summary.read_only;
    // The flag is stored in the summary and in the document, and the two must agree.
    EXPECT_EQ(f.doc(id).read_only, summary.read_only) << summary.name;
  }
  EXPECT_EQ(read_only, (std::map<std::string, bool>{{"CallsDropper", false},
                                                   {"CallsNobody", false},
                                                   {"CallsReader", true},
                                                   {"Dropper", false},
                                                   {"Reader", true}}));
}

// Whether a replay body only reads is the replay save's own check; its rules as a table here.
TEST(ReplayIsReadOnly, FollowsTheReplayQueriesTheBodyRuns) {
  core::Catalog catalog;
  const auto add = [&](std::uint64_t id, const char* name, std::optional<std::string> folder, bool read_only) {
    catalog.replay_queries[id] = core::ReplayQuerySummary{id, name, std::move(folder), 1, {}, read_only};
  };
  add(1, "Reader", std::nullopt, true);
  add(2, "Writer", std::nullopt, false);
  // Both Twins only read, yet EXEC Twin below must count as writing, because without a folder it
  // does not say which one it runs.
  add(3, "Twin", std::string("A"), true);
  add(4, "Twin", std::string("B"), true);
  struct Case {
    const char* body;
    bool read_only;
  };
  // A body counts as read-only only if each replay query it runs is found, unambiguous and itself
  // read-only. Filling #t is no write by itself: the two INSERT rows differ only in what they run.
  const Case cases[] = {
      {"SELECT 1 AS x", true},
      {"EXEC Reader", true},
      {"SELECT 1 AS x; EXEC Writer", false},
      {"EXEC Nobody", false},
      {"EXEC Twin", false},
      {"EXEC A.Twin", true},
      {"INSERT INTO #t EXEC Writer", false},
      {"INSERT INTO #t EXEC Reader", true},
      {"DROP REPLAY Reader", false},
  };
  for (const Case& c : cases) {
    auto body = query::parse_script_text(c.body);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(is_read_only_script(*body, catalog), c.read_only) << c.body;
  }
}

}  // namespace
}  // namespace tabrix::api::host_replays_test
