// One copied dataset of a report file coming into a library over a real engine: the file's
// connection reused or added under a free "{id}-N" without a credential or unattended refresh,
// including two imports racing for the same id; the binding and refresh state; the rows as typed or
// as texts; the write-back history after the lines the library has; steps with nothing to do.
#include "dataset_import.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"
#include "bindings.hpp"
#include "tabrix-qvrr/carried_connection.hpp"
#include "members.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::qvrr::dataset_import_test {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using core::test::parsed;
using engine::EngineError;

// The tenant number becomes part of object paths: the lost-create test below watches the literal
// "u3/connections/c1-2.json". Changing this value without that literal would leave the race there
// without its trigger.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kActor = 11;

// Port 0 stands for a port left unset, which the import treats like 5432 here. The database name
// is lower case on purpose, since one test uses "Sales" against it to show that database names are
// compared with their letter case.
core::ConnectionSpec postgres(std::string host, std::uint16_t port = 0) {
  core::ConnectionSpec s;
  s.source_type = core::SourceType::PostgreSql;
  s.host = std::move(host);
  s.port = port;
  s.database = "sales";
  return s;
}

core::ConnectionSpec odbc(std::string connection_string) {
  core::ConnectionSpec s;
  s.source_type = core::SourceType::Odbc;
  s.odbc.connection_string = std::move(connection_string);
  return s;
}

// The same connection travels in two forms: the id names it inside the binding, and `embedded`
// holds the settings copied into the file. The import compares or stores the embedded settings,
// and the id is where its search for a place in the library starts.
core::QuerySource local_query(std::string connection_id, std::optional<core::PortableConnection> embedded) {
  core::QuerySource q;
  q.connection = core::LocalConnection{std::move(connection_id), std::move(embedded)};
  q.query.time_zone = "Europe/Berlin";
  return q;
}

// A kept query dataset of a file whose binding embeds `settings` as connection `id`, scheduled
// and refreshed on open.
ReportFileDataset query_dataset(const std::string& id, core::ConnectionSpec settings) {
  // Both refresh on open and a 60-unit schedule are set, so a test can tell a binding taken over
  // as it was from one whose unattended refresh was held back.
  ReportFileDataset d;
  d.schema.name = "Sales";
  d.schema.fields = {{0, "Region", core::FieldType::Text}};
  d.schema.binding.home = core::BindingHome::Document;
  d.schema.binding.source = local_query(id, core::PortableConnection{id, "Sales DB", std::move(settings)});
  d.schema.binding.refresh_on_open = true;
  d.schema.binding.refresh_schedule = core::refresh::Interval{60};
  return d;
}

// Holds one import against one engine. `import` gathers notes and the ids of added connections
// over all calls made through it, so a second dataset carried in the same fixture sees what the
// first one added. Tests that need independent cases make a new fixture for each.
struct ImportFixture : engine::test::EngineFixture {
  PackageImport import{*engine, kTenant, kActor, core::BindingHome::Local, {}};
  int created = 0;

  // Makes the empty dataset the import steps then fill, because those steps need its id. On
  // failure it records a test failure and gives 0, so the calling test keeps running.
  std::uint64_t create(const ReportFileDataset& d) {
    // Each copy under a name of its own, as the import's free names give them.
    core::DatasetInput in;
    // The first dataset keeps the schema's name, the second becomes "Sales (2)", the third "Sales
    // (3)". Notes still begin with "Sales" for each, because the tests hand the schema's name to
    // the import steps rather than the name chosen here.
    in.name = ++created == 1 ? d.schema.name : fmt::format("{} ({})", d.schema.name, created);
    // Types come from schema_field_map instead of straight from the schema, since the map also
    // looks at the kept rows: a number field holding "n/a" is created as text. The columns must
    // agree with the values that import_dataset_rows will write, or the rows are refused.
    for (const FieldTypePair& f : schema_field_map(d)) in.fields.push_back({f.name, f.type});
    auto created = run(engine::create_dataset(*engine, kTenant, 0, kActor, std::move(in)));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created->dataset_id : 0;
  }

  // The binding the file's query dataset gets here, as the import hands it over.
  static core::DatasetBinding import_binding(const ReportFileDataset& d, std::uint64_t dataset) {
    // Turns the file's binding into one for this library: home Local, the tenant as workspace, the
    // new dataset's id. The embedded copy is dropped while the connection id stays, as
    // carry_source_settings gets the embedded settings from the file's dataset itself. A query
    // whose connection is not a LocalConnection makes std::get throw.
    core::DatasetBinding b = d.schema.binding;
    b.home = core::BindingHome::Local;
    b.workspace_id = kTenant;
    b.dataset_id = dataset;
    if (b.source)
      if (auto* q = std::get_if<core::QuerySource>(&*b.source))
        std::get<core::LocalConnection>(q->connection).connection.reset();
    return b;
  }

  // Stores a connection as the library's own, with a password credential for "ann". Connections
  // the import adds carry NoCredential, so the credential shows whether a record was left alone or
  // replaced. The assertion inside leaves this helper alone; the calling test goes on.
  void save_connection(const std::string& id, core::ConnectionSpec settings) {
    core::Connection c{id, "Mine", core::LibraryOwner{kTenant}, std::move(settings),
                       core::PasswordCredential{"ann"}};
    auto saved = run(engine::save_desktop_connection(*engine, kTenant, id, std::move(c), std::nullopt));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  std::optional<core::Connection> connection(const std::string& id) {
    auto got = run(engine::load_desktop_connection(store, kTenant, id));
    EXPECT_TRUE(got) << got.error().to_string();
    // There are two layers to pass: the outer one is a failed load, already recorded above, and
    // the inner one is an id with no record. Both give nullopt, so a test that expects absence
    // still fails when the load itself went wrong.
    if (!got || !*got) return std::nullopt;
    return (*got)->connection;
  }

  // Steps 1-3 for `d` into a new dataset; gives the dataset id.
  std::uint64_t carry_source(const ReportFileDataset& d) {
    // The dataset must exist first, because its id goes into the binding as well as into the call.
    // The id is returned even when carrying the source fails, so the checks that follow still have
    // a dataset to look at.
    const std::uint64_t id = create(d);
    auto carried = run(carry_source_settings(import, d, import_binding(d, id), id, d.schema.name));
    EXPECT_TRUE(carried) << carried.error().to_string();
    return id;
  }

  core::DatasetBinding stored_binding(std::uint64_t dataset) {
    return run(engine::load_dataset_schema(*engine, kTenant, dataset)).value().binding;
  }
  std::string bound_connection(std::uint64_t dataset) {
    const core::DatasetBinding b = stored_binding(dataset);
    // The marker cannot be mistaken for a real id: spaces and parentheses lie outside the
    // [A-Za-z0-9_-] that connection ids allow.
    if (!b.source) return "(no source)";
    return std::get<core::LocalConnection>(std::get<core::QuerySource>(*b.source).connection).connection_id;
  }

  // The current version's rows as compact JSON objects by field name, ascending by record id.
  std::vector<std::string> rows(std::uint64_t dataset) {
    auto view = run(engine::open_dataset_view(engine::ReadScope::for_request(), std::nullopt, engine, kTenant, dataset));
    EXPECT_TRUE(view) << view.error().to_string();
    std::vector<std::string> out;
    if (!view) return out;
    const auto fields = engine::view_fields(**view);
    // The step is handed each batch in turn, and an empty result tells the reader to go on. It
    // captures `out` and `fields` by reference, which holds because the read finishes inside this
    // method.
    engine::RecordBatchStep step = [&](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
      for (const core::Record& r : batch) {
        json::Object o;
        // Walking the view's fields, not the record's, gives the members a fixed order whatever
        // order the file's row had. A field without a value in the record is left out, so a row
        // holding only null prints as {}.
        for (const core::FieldDef& f : fields)
          if (auto it = r.fields.find(f.field_id); it != r.fields.end()) o.insert(f.name, it->second);
        out.push_back(json::to_compact(json::Value(std::move(o))));
      }
      return {};
    };
    EXPECT_TRUE(run(engine::for_each_record_batch(**view, false, std::move(step))));
    return out;
  }
};

std::vector<std::string> notes_of(const ImportFixture& f) { return f.import.notes; }

// --- The source connection -----------------------------------------------------------------------

TEST(CarrySourceSettings, AConnectionOfAnotherServerIsAddedApartWithoutCredentialOrUnattendedRefresh) {
  ImportFixture f;
  // The id is taken by a connection to db.mine, so the file's db.theirs cannot use it and the
  // search for a free id begins at "c1-2".
  f.save_connection("c1", postgres("db.mine"));
  const ReportFileDataset d = query_dataset("c1", postgres("db.theirs"));
  const std::uint64_t id = f.carry_source(d);

  EXPECT_EQ(f.bound_connection(id), "c1-2");
  const core::DatasetBinding b = f.stored_binding(id);
  EXPECT_FALSE(b.refresh_schedule);
  EXPECT_FALSE(b.refresh_on_open);
  const std::optional<core::Connection> added = f.connection("c1-2");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->settings, postgres("db.theirs"));
  EXPECT_EQ(added->credential, core::Credential(core::NoCredential{}));
  EXPECT_EQ(added->owner, core::ConnectionOwner(core::LibraryOwner{kTenant}));
  EXPECT_EQ(added->name, "Sales DB");
  // The library's own connection stays as it was, credential included.
  const std::optional<core::Connection> mine = f.connection("c1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->settings, postgres("db.mine"));
  EXPECT_EQ(mine->credential, core::Credential(core::PasswordCredential{"ann"}));
  // The whole list is compared, so the order counts too: first why the file's connection stands
  // apart, then what it was added without, then what that means for refreshing.
  EXPECT_EQ(notes_of(f),
            (std::vector<std::string>{
                "Sales: this library's connection c1 reads from another server, so the file's was added as c1-2",
                "Sales: its connection c1-2 came with the file and was added without a password",
                "Sales: it refreshes only when you ask until you set its schedule again, because its connection "
                "came with the file"}));
}

// When the servers match, nothing comes from the file but the dataset: no second connection, no
// note, and the schedule and refresh on open survive because the connection used is the library's
// own. The password must stay as well.
TEST(CarrySourceSettings, TheLibrarysConnectionOfTheSameServerIsUsedAsItIs) {
  // Host letter case and the standard port written out or left 0 name the same server.
  struct Case {
    const char* what;
    core::ConnectionSpec mine;
    core::ConnectionSpec file;
  };
  core::ConnectionSpec with_instance = postgres("db");
  // An instance given as empty text has to compare equal to one that is absent.
  with_instance.instance = "";
  const Case cases[] = {
      {"equal", postgres("db"), postgres("db")},
      {"host case", postgres("DB.Example"), postgres("db.example")},
      {"standard port", postgres("db", 5432), postgres("db", 0)},
      {"empty instance", postgres("db"), with_instance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFixture f;
    f.save_connection("c1", c.mine);
    const ReportFileDataset d = query_dataset("c1", c.file);
    const std::uint64_t id = f.carry_source(d);
    EXPECT_EQ(f.bound_connection(id), "c1");
    EXPECT_EQ(f.stored_binding(id).refresh_schedule, d.schema.binding.refresh_schedule);
    EXPECT_TRUE(f.stored_binding(id).refresh_on_open);
    EXPECT_EQ(f.connection("c1")->credential, core::Credential(core::PasswordCredential{"ann"}));
    EXPECT_FALSE(f.connection("c1-2"));
    EXPECT_EQ(notes_of(f), std::vector<std::string>{});
  }
}

// Each case changes one setting against postgres("db"). Port 5433 differs from an unset port,
// which counts as 5432; "Sales" differs from "sales", so unlike hosts, database names keep their
// letter case; and the same host under another source type is another server.
TEST(CarrySourceSettings, AnotherPortDatabaseInstanceOrTypeIsAnotherServer) {
  core::ConnectionSpec instance = postgres("db");
  instance.instance = "two";
  core::ConnectionSpec database = postgres("db");
  database.database = "Sales";
  core::ConnectionSpec mysql = postgres("db");
  mysql.source_type = core::SourceType::MySql;
  const core::ConnectionSpec files[] = {postgres("db", 5433), instance, database, mysql};
  for (const core::ConnectionSpec& file : files) {
    ImportFixture f;
    f.save_connection("c1", postgres("db"));
    const std::uint64_t id = f.carry_source(query_dataset("c1", file));
    EXPECT_EQ(f.bound_connection(id), "c1-2");
    EXPECT_EQ(f.connection("c1-2")->settings, file);
  }
}

TEST(CarrySourceSettings, AnAddedConnectionChecksTheServersCertificateAndLoadsNoDriverLibrary) {
  core::ConnectionSpec trusting = postgres("db");
  // The settings are given by position. Between this value and `checked`, the first two are kept,
  // the third and fourth are dropped, and the final flag turns from true to false.
  trusting.tls = core::TlsSettings{"strict", "CA", "AB:CD", "PEM", true};
  core::ConnectionSpec checked = postgres("db");
  checked.tls = core::TlsSettings{"strict", "CA", std::nullopt, std::nullopt, false};

  // Driver entries holding a path are removed whatever their letter case and the spaces around key
  // and value, and PWD goes too. What remains is "Server=s;Database=d", in its old order.
  const core::ConnectionSpec driver_paths = odbc("Driver=/x.so;Server=s;PWD=x;driver = {C:\\evil\\x.dll} ;Database=d");
  // A driver given by its name is kept, so this string must be stored unchanged and gives no
  // driver note.
  const core::ConnectionSpec named_driver = odbc("Driver={PostgreSQL Unicode};Server=s");

  const std::string password = "Sales: its connection c1 came with the file and was added without a password";
  const std::string refresh =
      "Sales: it refreshes only when you ask until you set its schedule again, because its connection came with "
      "the file";
  struct Case {
    const char* what;
    core::ConnectionSpec file;
    core::ConnectionSpec stored;
    std::vector<std::string> notes;
  };
  // No "c1" exists beforehand, so each connection is stored under the file's own id and the note
  // about another server is absent. A note on a changed setting stands between the password note
  // and the refresh note.
  const Case cases[] = {
      {"trusted certificate and pins", trusting, checked,
       {password, "Sales: its connection c1 was added with the server's certificate checked", refresh}},
      {"driver paths", driver_paths, odbc("Server=s;Database=d"),
       {password, "Sales: its connection c1 was added without its ODBC driver path", refresh}},
      {"driver by name", named_driver, named_driver, {password, refresh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFixture f;
    const std::uint64_t id = f.carry_source(query_dataset("c1", c.file));
    EXPECT_EQ(f.bound_connection(id), "c1");
    const std::optional<core::Connection> added = f.connection("c1");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->settings, c.stored);
    EXPECT_EQ(added->credential, core::Credential(core::NoCredential{}));
    EXPECT_FALSE(f.stored_binding(id).refresh_schedule);
    EXPECT_FALSE(f.stored_binding(id).refresh_on_open);
    EXPECT_EQ(notes_of(f), c.notes);
  }
}

// On the second pass "c1" still differs, but "c1-2" now holds the file's settings and is taken, so
// no "c1-3" appears. The password note is missing because nothing was added this time, while the
// note naming c1-2 is given again.
TEST(CarrySourceSettings, TheSameFileAgainReusesItsAddedConnection) {
  ImportFixture f;
  f.save_connection("c1", postgres("db.mine"));
  const ReportFileDataset d = query_dataset("c1", postgres("db.theirs"));
  f.carry_source(d);
  // Clears the notes alone. The list of added connections stays, and it is what keeps the second
  // dataset's schedule held back although it found "c1-2" already stored.
  f.import.notes.clear();
  const std::uint64_t second = f.carry_source(d);
  EXPECT_EQ(f.bound_connection(second), "c1-2");
  EXPECT_FALSE(f.stored_binding(second).refresh_schedule);
  EXPECT_FALSE(f.connection("c1-3"));
  EXPECT_EQ(notes_of(f),
            (std::vector<std::string>{
                "Sales: this library's connection c1 reads from another server, so the file's was added as c1-2",
                "Sales: it refreshes only when you ask until you set its schedule again, because its connection "
                "came with the file"}));
}

TEST(CarrySourceSettings, TheRecordStoredIsTheCarriedRecordBuilderOfTheFilesConnection) {
  core::ConnectionSpec trusting = postgres("db");
  trusting.tls = core::TlsSettings{"strict", "CA", "AB:CD", "PEM", true};
  ImportFixture f;
  ReportFileDataset d = query_dataset("c1", trusting);
  // Blanks the name inside the embedded connection. A name of nothing but white space is replaced
  // by the connection's id, so the stored record must be called "c1".
  std::get<core::LocalConnection>(std::get<core::QuerySource>(*d.schema.binding.source).connection).connection->name =
      " \t";
  f.carry_source(d);
  // The embedded id is "other" here to show that it plays no part: the record's id, and the name
  // that falls back to it, come from the first argument. Equality with the stored record below
  // ties the import to this builder.
  const CarriedConnection built =
      carried_connection_record("c1", core::PortableConnection{"other", " \t", trusting}, kTenant);
  EXPECT_TRUE(built.lost_certificate_trust);
  EXPECT_FALSE(built.lost_driver_path);
  EXPECT_EQ(built.record.name, "c1");
  EXPECT_EQ(f.connection("c1"), std::optional<core::Connection>(built.record));
  EXPECT_EQ(f.import.added_connections, std::vector<std::string>{"c1"});
}

// Whether refresh is held back depends on where the connection came from, not on its settings: its
// id must be in carried_connections, or this import must have added it.
TEST(CarrySourceSettings, AConnectionTheCallerStoredFromTheFileOrAnEarlierDatasetAddedIsTheFiles) {
  // The library's own "c1" reads from the same server; only the caller's word or this import's
  // own save makes it the file's.
  const std::string refresh =
      "Sales: it refreshes only when you ask until you set its schedule again, because its connection came with "
      "the file";
  struct Case {
    const char* what;
    std::vector<std::string> carried;
    bool stored_before;
    bool held_back;
  };
  // In each case "c1" is stored before the import, so nothing is added and added_connections stays
  // empty. The "c2" case shows that ids are matched one by one: naming some other connection says
  // nothing about "c1".
  const Case cases[] = {
      {"the library's own", {}, true, false},
      {"stored by the caller", {"c1"}, true, true},
      {"another id stored by the caller", {"c2"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFixture f;
    f.import.carried_connections = c.carried;
    if (c.stored_before) f.save_connection("c1", postgres("db"));
    const std::uint64_t id = f.carry_source(query_dataset("c1", postgres("db")));
    EXPECT_EQ(f.bound_connection(id), "c1");
    EXPECT_EQ(f.stored_binding(id).refresh_schedule.has_value(), !c.held_back);
    EXPECT_EQ(f.stored_binding(id).refresh_on_open, !c.held_back);
    EXPECT_EQ(notes_of(f), c.held_back ? std::vector<std::string>{refresh} : std::vector<std::string>{});
    EXPECT_EQ(f.import.added_connections, std::vector<std::string>{});
  }

  // Two datasets of one file on one connection the import adds: the second is held back too.
  ImportFixture f;
  // With no "c1" stored, the first dataset adds it. The second finds the same server under that
  // id, which would look like the library's own but for added_connections, and the id must be
  // listed there once, not twice.
  const ReportFileDataset d = query_dataset("c1", postgres("db"));
  f.carry_source(d);
  const std::uint64_t second = f.carry_source(d);
  EXPECT_FALSE(f.stored_binding(second).refresh_schedule);
  EXPECT_FALSE(f.stored_binding(second).refresh_on_open);
  EXPECT_EQ(f.import.added_connections, std::vector<std::string>{"c1"});
}

TEST(CarrySourceSettings, ALongIdIsCutSoThatItsSuffixFits) {
  ImportFixture f;
  // 128 is the longest id allowed. Appending "-2" would give 130 characters, so the base is cut to
  // 126 and the new id comes to 126 + 2 = 128.
  const std::string id(128, 'a');
  f.save_connection(id, postgres("db.mine"));
  const std::uint64_t dataset = f.carry_source(query_dataset(id, postgres("db.theirs")));
  EXPECT_EQ(f.bound_connection(dataset), std::string(126, 'a') + "-2");
}

TEST(CarrySourceSettings, EveryCandidateTakenLeavesTheDatasetWithoutSource) {
  ImportFixture f;
  f.save_connection("c1", postgres("db.mine"));
  // Fills every candidate from "c1-2" to "c1-99" with a connection to another server, so none can
  // be reused and none is free. The search ends there: the dataset stays, its source is left out,
  // and the reason becomes a note.
  for (int n = 2; n <= 99; ++n) f.save_connection("c1-" + std::to_string(n), postgres("db.mine"));
  const std::uint64_t id = f.carry_source(query_dataset("c1", postgres("db.theirs")));
  EXPECT_EQ(f.bound_connection(id), "(no source)");
  EXPECT_FALSE(f.connection("c1-100"));
  EXPECT_EQ(notes_of(f), std::vector<std::string>{"Sales: its connection was not carried over (invalid: connections "
                                                  "c1-2 to c1-99 are all taken)"});
}

TEST(CarrySourceSettings, AnIdTheLibraryCannotStoreIsANoteNotAFailedImport) {
  ImportFixture f;
  // The space in "c 1" breaks the rule for ids. carry_source expects success from the import step,
  // so this also checks that the refusal is not returned as an error.
  const std::uint64_t id = f.carry_source(query_dataset("c 1", postgres("db")));
  EXPECT_EQ(f.bound_connection(id), "(no source)");
  EXPECT_EQ(notes_of(f), std::vector<std::string>{"Sales: its connection was not carried over (invalid: a connection "
                                                  "id is 1-128 of [A-Za-z0-9_-])"});
}

TEST(CarrySourceSettings, AnOdbcConnectionNamesItsServerInItsDataSource) {
  // Without host or port, two ODBC connections differ by where their data source points.
  ImportFixture f;
  f.save_connection("c1", odbc("Driver={PostgreSQL};Server=mine;PWD=x"));
  // The strings differ in PWD and in a second Driver entry holding a path, yet both name
  // Server=mine, so "c1" is reused.
  const std::uint64_t same = f.carry_source(query_dataset("c1", odbc("Driver={PostgreSQL};Server=mine;Driver=/x.so")));
  EXPECT_EQ(f.bound_connection(same), "c1");
  // Runs in the same fixture, where "c1" still points to Server=mine. The changed Server entry
  // alone is enough to have the file's connection added apart.
  const std::uint64_t theirs = f.carry_source(query_dataset("c1", odbc("Driver={PostgreSQL};Server=theirs")));
  EXPECT_EQ(f.bound_connection(theirs), "c1-2");
}

TEST(CarrySourceSettings, ALostCreateIsJudgedOnWhatTheOtherWriterStored) {
  // Another writer creates "c1-2" between this import's read and its create.
  struct Case {
    const char* what;
    const char* rival_host;
    const char* bound;
    bool note_added;
  };
  // Both cases lose the create of "c1-2". If the rival stored the file's server, its record is
  // used and nothing is added; if it stored another, the search moves on to "c1-3", which this
  // import adds itself.
  const Case cases[] = {
      {"the same server: reused", "db.theirs", "c1-2", false},
      {"another server: the next id", "db.other", "c1-3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFixture f;
    f.save_connection("c1", postgres("db.mine"));
    const core::Connection rival{"c1-2", "Rival", core::LibraryOwner{kTenant}, postgres(c.rival_host),
                                 core::NoCredential{}};
    f.racing->watched = "u3/connections/c1-2.json";
    // One race is enough and more would not work: the hook stores its object with a create, which
    // can succeed for that path just once.
    f.racing->races = 1;
    // Runs once the import has read "c1-2" as absent, so its own create then meets an existing
    // object. `rival` is captured by reference and must outlive the import below, which it does
    // within the loop body.
    f.racing->after_read = [&rival](store::ObjectStore& inner) {
      const auto path = store::ObjectPath::parse("u3/connections/c1-2.json").value();
      ASSERT_TRUE(inner.put(path, store::encode_json(rival), store::PutMode::create()));
    };
    const std::uint64_t id = f.carry_source(query_dataset("c1", postgres("db.theirs")));
    EXPECT_EQ(f.bound_connection(id), c.bound);
    // Whichever way it ends, the other writer's record must not be overwritten.
    EXPECT_EQ(f.connection("c1-2")->name, "Rival");
    const auto& notes = f.import.notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         "Sales: its connection c1-3 came with the file and was added without a password"),
              c.note_added ? 1 : 0);
  }
}

TEST(CarrySourceSettings, TwoImportsAtOnceShareOneAddedConnection) {
  ImportFixture f;
  f.save_connection("c1", postgres("db.mine"));
  const ReportFileDataset d = query_dataset("c1", postgres("db.theirs"));
  // Both datasets are created before anything is spawned, so what runs interleaved is the
  // connection step alone.
  const std::uint64_t first = f.create(d);
  const std::uint64_t second = f.create(d);
  // A second import with its own notes and its own list of added connections, sharing only the
  // engine. The two can learn of each other's connection through the store and in no other way.
  PackageImport other{*f.engine, kTenant, kActor, core::BindingHome::Local, {}};
  int finished = 0;
  // The coroutines reach the lambda's captures through the lambda object itself, so it has to stay
  // alive until both have ended. Keeping it in a named variable and running the loop to its end
  // below sees to that.
  const auto carry = [&](PackageImport& import, std::uint64_t id) -> asio::awaitable<void> {
    auto carried = co_await carry_source_settings(import, d, ImportFixture::import_binding(d, id), id, "Sales");
    EXPECT_TRUE(carried);
    ++finished;
  };
  asio::co_spawn(f.io, carry(f.import, first), asio::detached);
  asio::co_spawn(f.io, carry(other, second), asio::detached);
  // An io_context that has run out of work stays stopped, and run() would then return at once
  // without resuming either coroutine.
  f.io.restart();
  f.io.run();
  // Detached coroutines report neither a result nor an exception to this test, so the count is the
  // proof that both reached their end.
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(f.bound_connection(first), "c1-2");
  EXPECT_EQ(f.bound_connection(second), "c1-2");
  EXPECT_FALSE(f.connection("c1-3"));
  const std::string added = "Sales: its connection c1-2 came with the file and was added without a password";
  const auto count = [&](const std::vector<std::string>& notes) { return std::count(notes.begin(), notes.end(), added); };
  // One import wins the create and says so; the other finds the same server under "c1-2" and
  // reuses it. Which one wins is left open, so the counts are added.
  EXPECT_EQ(count(f.import.notes) + count(other.notes), 1);
}

// --- Binding and refresh state ------------------------------------------------------------------

TEST(CarrySourceSettings, TheRefreshStateIsCarriedForADatasetWithASource) {
  ImportFixture f;
  ReportFileDataset d = query_dataset("c1", postgres("db"));
  d.refresh.last_run_at = core::test::may_first(8);
  d.refresh.last_status = core::RefreshStatus::Failed;
  d.refresh.reload_since_at = core::parse_rfc3339("2024-04-30T10:00:00+02:00").value();
  const std::uint64_t id = f.carry_source(d);
  // The last run and its status arrive although the connection is new and the schedule is held
  // back: the past state and future refreshing are handled apart.
  const core::RefreshState state = f.run(engine::read_refresh_doc(*f.engine, kTenant, id)).value();
  EXPECT_EQ(state.last_run_at, core::test::may_first(8));
  EXPECT_EQ(state.last_status, core::RefreshStatus::Failed);
  // The replace rule starts no reload from a time.
  EXPECT_FALSE(state.reload_since_at);
}

TEST(CarrySourceSettings, NothingToCarryWritesNothingAndAddsNoNote) {
  ImportFixture f;
  ReportFileDataset d;
  d.schema.name = "Plain";
  d.schema.fields = {{0, "Region", core::FieldType::Text}};
  d.schema.binding.home = core::BindingHome::Document;
  const std::uint64_t id = f.create(d);
  const std::string schema_path = engine::dataset_schema_path(kTenant, id);
  // Taken before the steps run, so any later change to the stored schema shows up as different
  // bytes.
  const std::optional<std::string> before = f.bytes(schema_path);
  core::DatasetBinding plain;
  plain.workspace_id = kTenant;
  plain.dataset_id = id;
  // The steps run in the order source, rows, settings, history. The first two return a result that
  // can fail the import; the last two return nothing and turn their problems into notes.
  ASSERT_TRUE(f.run(carry_source_settings(f.import, d, plain, id, "Plain")));
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 0, id)));
  f.run(carry_dataset_settings(f.import, d, id, "Plain"));
  f.run(carry_writeback_history(f.import, d, id, "Plain"));
  EXPECT_EQ(f.bytes(schema_path), before);
  EXPECT_FALSE(f.bytes(engine::dataset_refresh_path(kTenant, id)));
  EXPECT_EQ(f.rows(id), std::vector<std::string>{});
  EXPECT_EQ(notes_of(f), std::vector<std::string>{});
}

// --- Rows ---------------------------------------------------------------------------------------

ReportFileDataset kept_dataset(std::vector<std::string> rows) {
  // Gives a dataset with kept rows and no source, so its rows are the data the import has to copy.
  // Each string is one row as a JSON object keyed by field name, and members that match neither
  // Region nor Amount are allowed.
  ReportFileDataset d;
  d.schema.name = "Kept";
  d.schema.fields = {{0, "Region", core::FieldType::Text}, {1, "Amount", core::FieldType::Number}};
  d.schema.binding.home = core::BindingHome::Document;
  for (const std::string& r : rows) d.rows.push_back(parsed(r));
  return d;
}

TEST(ImportDatasetRows, KeptRowsBecomeTheFirstGenerationWithoutMembersNamingNoField) {
  ImportFixture f;
  // The first row loses "Nope", the second has no known member, and the third holds only null. All
  // three still arrive, the last two as {}, since a row is kept even when none of its values is.
  const ReportFileDataset d =
      kept_dataset({R"({"Amount":12.5,"Region":"EU","Nope":1})", R"({"Other":"x"})", R"({"Region":null})"});
  const std::uint64_t id = f.create(d);
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 4, id)));
  EXPECT_EQ(f.rows(id), (std::vector<std::string>{R"({"Region":"EU","Amount":12.5})", "{}", "{}"}));
  // The import id is built from the clock's milliseconds and the dataset's index in the file, here
  // 4. Reading the clock again after the import gives the same id only if the fixture's clock has
  // not moved.
  const std::string import_id = fmt::format("qvrr-{}-4", qvr::platform::unix_millis(f.clock->wall_now()));
  EXPECT_TRUE(f.bytes(engine::dataset_import_path(kTenant, id, import_id)));
}

TEST(ImportDatasetRows, ANumberFieldWithATextAmongItsValuesGetsTexts) {
  ImportFixture f;
  // One text among the amounts decides for the whole column: 12 becomes "12" and true becomes
  // "TRUE" beside "n/a", while null stays absent and does not become empty text.
  const ReportFileDataset d =
      kept_dataset({R"({"Region":"EU","Amount":12})", R"({"Region":"US","Amount":"n/a"})",
                    R"({"Region":"NO","Amount":true})", R"({"Region":"SE","Amount":null})"});
  const std::uint64_t id = f.create(d);
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 0, id)));
  EXPECT_EQ(f.rows(id), (std::vector<std::string>{R"({"Region":"EU","Amount":"12"})", R"({"Region":"US","Amount":"n/a"})",
                                                  R"({"Region":"NO","Amount":"TRUE"})", R"({"Region":"SE"})"}));
}

TEST(ImportDatasetRows, AReadThroughDocumentDatasetGetsNoRows) {
  ImportFixture f;
  ReportFileDataset d = kept_dataset({R"({"Region":"EU"})"});
  // The file does hold a row, so it is the mode that keeps it out, not a lack of data.
  d.schema.binding.mode = core::BindingMode::ReadThrough;
  const std::uint64_t id = f.create(d);
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 0, id)));
  EXPECT_EQ(f.rows(id), std::vector<std::string>{});
}

TEST(ImportDatasetRows, TwoDatasetsInOneMillisecondGetTheirOwnImportIds) {
  ImportFixture f;
  const ReportFileDataset d = kept_dataset({R"({"Region":"EU"})"});
  const std::uint64_t a = f.create(d);
  const std::uint64_t b = f.create(d);
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 0, a)));
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, d, 1, b)));
  // Both imports share one millisecond, so the index at the end, 0 or 1, is all that tells their
  // ids apart.
  const std::uint64_t ms = qvr::platform::unix_millis(f.clock->wall_now());
  EXPECT_TRUE(f.bytes(engine::dataset_import_path(kTenant, a, fmt::format("qvrr-{}-0", ms))));
  EXPECT_TRUE(f.bytes(engine::dataset_import_path(kTenant, b, fmt::format("qvrr-{}-1", ms))));
}

TEST(ImportDatasetRows, ARefusedRowFailsTheImportPublishesNothingAndFreesTheDataset) {
  ImportFixture f;
  // The library's dataset took Region as a number, which the file's texts do not suit.
  ReportFileDataset numbers = kept_dataset({R"({"Region":7})"});
  numbers.schema.fields = {{0, "Region", core::FieldType::Number}};
  const std::uint64_t id = f.create(numbers);
  // The file's own view of Region is text because of "EU", while the dataset was created with a
  // number column. The import must fail as a whole and leave no rows behind.
  const ReportFileDataset texts = kept_dataset({R"({"Region":7})", R"({"Region":"EU"})"});
  auto failed = f.run(import_dataset_rows(f.import, texts, 0, id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Invalid) << failed.error().to_string();
  EXPECT_EQ(f.rows(id), std::vector<std::string>{});
  // The open import was given up: the next one starts at once.
  ASSERT_TRUE(f.run(import_dataset_rows(f.import, numbers, 1, id)));
  EXPECT_EQ(f.rows(id), std::vector<std::string>{R"({"Region":7})"});
}

// --- Write-back history --------------------------------------------------------------------------

std::string audit_entry(std::uint64_t run, const std::string& at) {
  // Doubled braces print as single ones in fmt, so the result is a plain JSON object. `at` goes in
  // as written, offset included, which lets a test choose a local time whose UTC month differs.
  return fmt::format(R"({{"runId":{},"at":"{}","invokerUserId":1,"authorUserId":2,"operation":"update",)"
                     R"("outcome":"ok"}})",
                     run, at);
}

TEST(CarryWritebackHistory, EntriesGoIntoTheirUtcMonthAfterTheLinesThere) {
  ImportFixture f;
  ReportFileDataset d = kept_dataset({});
  const std::uint64_t id = f.create(d);
  auto existing = json::read_json_value<core::WritebackAuditEntry>(parsed(audit_entry(1, "2024-04-15T00:00:00Z")));
  ASSERT_TRUE(f.run(engine::append_writeback_audit(*f.engine, kTenant, id, {*existing})));
  // 23:30 on 31 March at -02:00 is 01:30 UTC on 1 April, so this entry belongs to April and no
  // March document may appear. It is also later than run 3 at 00:10 UTC, yet stays before it: the
  // file's order is kept, not sorted by time.
  d.writeback_audit = {parsed(audit_entry(2, "2024-03-31T23:30:00-02:00")),
                       parsed(audit_entry(3, "2024-04-01T00:10:00Z"))};
  f.run(carry_writeback_history(f.import, d, id, "Kept"));
  EXPECT_EQ(notes_of(f), std::vector<std::string>{});
  const std::optional<std::string> april = f.bytes(engine::writeback_audit_month_path(kTenant, id, "2024-04"));
  ASSERT_TRUE(april);
  std::vector<std::uint64_t> runs;
  // The month's document holds one JSON object per line. A final line break leaves an empty piece
  // after the split, which is skipped because it would not parse.
  for (const std::string_view line : std::views::split(*april, '\n') | std::views::transform([](auto r) {
                                       return std::string_view(r.begin(), r.end());
                                     }))
    if (!line.empty()) runs.push_back(*parsed(line).if_object()->find("runId")->if_unsigned());
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(f.bytes(engine::writeback_audit_month_path(kTenant, id, "2024-03")));
}

TEST(CarryWritebackHistory, OneUnreadableEntryDropsTheWholeHistoryWithOneNote) {
  ImportFixture f;
  ReportFileDataset d = kept_dataset({});
  const std::uint64_t id = f.create(d);
  // The first entry is valid and must still not be written, so all entries have to be read before
  // any is appended. Two of the three are unreadable, but the history as a whole gets a single
  // note.
  d.writeback_audit = {parsed(audit_entry(2, "2024-04-01T00:10:00Z")), parsed(R"({"runId":"x"})"),
                       parsed(R"([])")};
  f.run(carry_writeback_history(f.import, d, id, "Kept"));
  ASSERT_EQ(f.import.notes.size(), 1u);
  EXPECT_TRUE(f.import.notes[0].starts_with("Kept: its write-back history was not carried over (")) << f.import.notes[0];
  EXPECT_FALSE(f.bytes(engine::writeback_audit_month_path(kTenant, id, "2024-04")));
}

// --- Later settings ------------------------------------------------------------------------------

TEST(CarryDatasetSettings, ARefusedSnapshotColumnIsANote) {
  ImportFixture f;
  ReportFileDataset d = kept_dataset({});
  const std::uint64_t id = f.create(d);
  // Set after the dataset was created, so the library's copy knows nothing of it until
  // carry_dataset_settings tries to apply it. "Missing" names neither Region nor Amount, which is
  // why the engine refuses it.
  d.schema.rows.snapshot = core::SnapshotSettings{};
  d.schema.rows.snapshot->field = "Missing";
  f.run(carry_dataset_settings(f.import, d, id, "Kept"));
  ASSERT_EQ(f.import.notes.size(), 1u);
  EXPECT_TRUE(f.import.notes[0].starts_with("Kept: its snapshot settings were not carried over (invalid: "))
      << f.import.notes[0];
}

}  // namespace
}  // namespace tabrix::qvrr::dataset_import_test
