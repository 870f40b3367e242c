// The desktop connection routes over real HTTP, read back from the stored documents: secret member
// names refused by the name as sent and look-alikes kept; a password in an ODBC connection string
// refused and never stored; the tag condition of a create, a replacement and a stale tag; the
// listing's order, what it skips and its golden; the approvals beside a record; the owner-or-admin
// gate on writes with reads open to members; two creates at once; the extractors and the body limit;
// a lost race; and the answer with tag itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "routes/desktop/connections.hpp"
#include "routes/route_world.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::api::desktop_connections_route_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::route_answers::shown;

// Sends connection records and their approvals to a running server, then looks into the
// workspace's folder on disk to see what was really stored. Each test builds its own world, so it
// starts without records and has to create those it needs. Tags tie the steps together: a test
// takes one from an answer, or works it out from the stored bytes, and sends it as the condition
// of a later write. The last test needs no server and calls the function that builds the approvals
// answer directly.
constexpr std::string_view kVersionConflict =
    R"(409 {"error":"version","message":"version conflict: connection abc was changed by someone else"})";
// For members of the workspace whose role is too low. Someone who is not a member at all gets a
// different message, so the two refusals can be told apart.
constexpr std::string_view kWritersOnly =
    R"(403 {"error":"forbidden","message":"only the owner or an admin changes desktop connections"})";
// A fixed sentence that repeats nothing of the connection string, so comparing the whole answer
// also proves that the password is not echoed.
constexpr std::string_view kPasswordRefused =
    R"(400 {"error":"invalid","message":"invalid: Leave the password out of the connection string; enter it in the sign-in step."})";

// A record's body with `name` and, when given, more members before the closing brace.
std::string record_body(std::string_view name, std::string_view more = "") {
  // The id in the body is deliberately wrong: the stored record has to carry the id of the path.
  // The name goes in as raw JSON text, so escapes in it are read by the server's parser.
  std::string body = R"({"connectionId":"ignored","name":")" + std::string(name) +
                     R"(","owner":{"kind":"library","workspaceId":7},"sourceType":"postgresql","host":"db","port":5432,"database":"sales")";
  // The extra members come without a leading comma, which is added only when there are some; a
  // comma before the closing brace would not be valid JSON. With "token":1 the body ends in
  // "database":"sales","token":1}.
  if (!more.empty()) body += "," + std::string(more);
  return body + "}";
}

// Tags stand in double quotes in the ETag header but bare in the listing, so expected header
// values are built with this.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Requests go through the routes, while record, approvals and all_stored read the files directly.
// A test can therefore check what was stored without relying on the routes it is testing.
struct DesktopWorld {
  RouteWorld world;

  Headers as(AccountRole role, std::uint64_t user = 30) {
    return world.person(user, {test::member_of(7, role, false)});
  }
  core::test::HttpAnswer send(std::string method, const std::string& path, const Headers& who,
                              std::string body = {}, std::optional<std::string> if_match = std::nullopt) {
    // A call without a body gets no content type; one with a body is declared as JSON. A test that
    // needs another content type has to build its headers itself.
    Headers headers = body.empty() ? who : test::with_json(who);
    // Sent exactly as given, with no quotes added, so callers decide on the form and can also send
    // odd values.
    if (if_match) headers.emplace_back("if-match", *if_match);
    // The path is either empty, for the listing, or starts with a slash. The query is appended
    // after it, so a path cannot bring a query of its own.
    return world.http(std::move(method), "/v1/desktop/connections" + path + "?owner=7", headers, std::move(body));
  }
  core::test::HttpAnswer put(const std::string& id, std::string body,
                             std::optional<std::string> if_match = std::nullopt) {
    return send("PUT", "/" + id, RouteWorld::launch_key(), std::move(body), std::move(if_match));
  }
  std::optional<std::string> record(std::string_view id) const {
    // An absent file comes back as an empty optional, which is how the tests check that nothing
    // was stored.
    return world.file("u7/connections/" + std::string(id) + ".json");
  }
  std::optional<std::string> approvals(std::string_view id) const {
    // The approvals lie beside the record under the same id with a longer ending, so both files
    // end in .json and the listing has to tell them apart.
    return world.file("u7/connections/" + std::string(id) + ".approvals.json");
  }
  // Every stored byte under the workspace's connections folder.
  std::string all_stored() const {
    std::string out;
    const auto folder = world.folder.path() / "u7" / "connections";
    // The folder may not exist before the first write, and the directory iterator would throw on
    // it; a missing folder counts as nothing stored.
    if (!std::filesystem::exists(folder)) return out;
    // Directory order is not specified and file names are left out of the result. The text is good
    // for a comparison with an unchanged folder, for a search or for a test on empty, not for a
    // comparison with a written-out listing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // Binary mode keeps the bytes as they are on disk, without line end translation.
      std::ifstream in(entry.path(), std::ios::binary);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

TEST(DesktopConnectionRoutes, SecretMemberNamesAreRefusedAsSentAtAnyDepthAndLookAlikesAreStored) {
  DesktopWorld w;
  struct Case {
    const char* key;
    std::string more;
  };
  // The names differ from a plain secret word only in letter case, hyphens and underscores. They
  // sit at the top, in a nested object, and in an object inside an array inside another object and
  // array. One value is a number: the name decides, whatever the value is.
  const Case refused[] = {
      {"Access-Token", R"("Access-Token":"x")"},
      {"PASS_WORD", R"("credential":{"kind":"password","user":"ann","PASS_WORD":"x"})"},
      {"s_e_c_r_e_t", R"("tls":{"mode":"strict","s_e_c_r_e_t":1})"},
      {"TOKEN", R"("extra":[1,{"a":[{"TOKEN":"x"}]}])"},
  };
  for (const Case& c : refused) {
    // The message has to quote the name in the spelling that was sent, not in a normalised one, so
    // that the sender can find it in the document.
    const std::string expected = std::string(R"(400 {"error":"invalid","message":"invalid: a connection document never carries ')") +
                                 c.key + R"('; the keychain keeps secrets"})";
    EXPECT_EQ(shown(w.put("abc", record_body("Sales", c.more))), expected) << c.key;
    // No record abc exists at this point, yet the answer is the refusal of the name and not a 404:
    // the members are checked before the record is looked up.
    EXPECT_EQ(shown(w.send("PUT", "/abc/approvals", RouteWorld::launch_key(),
                           R"({"connectionId":"abc","texts":[)" + std::string("{") + c.more + "}]}")),
              expected)
        << c.key << " in approvals";
  }
  EXPECT_EQ(w.all_stored(), "") << "a refusal stores nothing";

  // Names that merely contain or resemble a secret word are accepted, and so is the word password
  // as a value: whole names are judged, not parts of them or values.
  const std::string kept = R"("user_name":"ann","tokens":2,"api_token":"t","note":"password")";
  EXPECT_EQ(w.put("abc", record_body("Sales", kept)).status, 200);
  ASSERT_TRUE(w.record("abc"));
  // The id comes first and matches the path, so the answer can be compared with the text as sent;
  // a different id or order would be rewritten.
  const std::string approvals = R"({"connectionId":"abc","texts":[{)" + kept + "}]}";
  EXPECT_EQ(shown(w.send("PUT", "/abc/approvals", RouteWorld::launch_key(), approvals)), "200 " + approvals);
  EXPECT_EQ(w.approvals("abc").value_or(""), approvals) << "the approvals keep every member as sent";
}

TEST(DesktopConnectionRoutes, APasswordInAnOdbcConnectionStringIsRefusedAndNeverStoredOrRepeated) {
  DesktopWorld w;
  // The key is recognised in any letter case, in its short and long form, at the end of the string
  // or before a semicolon, and after a space.
  for (const char* string : {"Driver={x};PWD=abc", "driver={x};Server=s;pAsSwOrD=abc;", "Driver={x}; pwd=abc"}) {
    const auto answer = w.put("abc", record_body("Sales", std::string(R"("odbc":{"connectionString":")") +
                                                                 string + R"("})"));
    EXPECT_EQ(shown(answer), kPasswordRefused) << string;
  }
  // A connection string where no text belongs: the decoder's refusal does not quote it either.
  for (const char* misplaced : {R"("odbc":"Driver={x};PWD=abc")", R"("odbc":{"connectionString":["PWD=abc"]})"}) {
    const auto refused = w.put("abc", record_body("Sales", misplaced));
    EXPECT_EQ(refused.status, 400) << misplaced;
    // The prefix tells the two kinds of refusal apart: this one comes from decoding the record,
    // while the rule about passwords answers with the fixed sentence above.
    EXPECT_TRUE(refused.body.starts_with(R"({"error":"invalid","message":"connection: )")) << refused.body;
    // Here abc is both the password and the connection id, so the search fails if the message
    // repeats either.
    EXPECT_EQ(refused.body.find("abc"), std::string::npos) << refused.body;
  }
  // A stored record would contain its id abc as well as the password, so this one search catches
  // both.
  EXPECT_EQ(w.all_stored().find("abc"), std::string::npos);
  EXPECT_FALSE(w.record("abc"));

  const auto plain = w.put("abc", record_body("Sales", R"("odbc":{"connectionString":"Driver={x};UID=ann;PWD"})"));
  EXPECT_EQ(plain.status, 200) << plain.body << ": a key without its = holds no password";
}

TEST(DesktopConnectionRoutes, ACreateTakesNoTagAndAReplacementTheListedOneAStaleTagOrNoneConflicts) {
  DesktopWorld w;
  // The doubled backslash reaches the server as the JSON escape for a tab, so the name has spaces
  // before it and a space and a tab after it. All of them must be gone from the stored name.
  const auto created = w.put("abc", record_body("  Sales \\t"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string stored = w.record("abc").value_or("");
  EXPECT_EQ(created.body, stored) << "the answer is the record as stored";
  // Members that were not sent are written with their defaults: tls, odbc, timeZone and
  // credential. The id is the one from the path, not the one in the body.
  EXPECT_EQ(stored,
            R"({"connectionId":"abc","name":"Sales","owner":{"kind":"library","workspaceId":7},"sourceType":"postgresql",)"
            R"("host":"db","port":5432,"database":"sales","tls":{"mode":""},"odbc":{},"timeZone":"","credential":{"kind":"integrated"}})");
  // The tag is worked out from the stored bytes, so the tests can recompute it from the file
  // instead of having to remember it.
  EXPECT_EQ(created.field("etag"), in_quotes(store::content_etag(stored)));

  // Leaving the tag out means create. On an existing record that is a conflict and not an
  // overwrite, so a client that forgets the tag cannot replace someone's work.
  EXPECT_EQ(shown(w.put("abc", record_body("Again"))), kVersionConflict);
  // In HTTP an If-Match of * would match whatever exists. Here it counts as no condition, like an
  // empty tag, so it too ends in a conflict and gives no way to overwrite blindly.
  for (const char* none : {"*", "\"\"", " \"*\" "})
    EXPECT_EQ(shown(w.put("abc", record_body("Again"), none)), kVersionConflict) << none << " is no condition";

  const auto listed = w.send("GET", "", RouteWorld::launch_key());
  const std::string tag = store::content_etag(stored);
  // The listing gives each record as stored with its tag as one more member at the end. The
  // expected text is made by cutting the closing brace off the stored one, adding the unquoted tag
  // and closing it again.
  EXPECT_EQ(shown(listed), "200 [" + stored.substr(0, stored.size() - 1) + R"(,"etag":")" + tag + "\"}]");
  const auto replaced = w.put("abc", record_body("Renamed"), in_quotes(tag));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.field("etag"), in_quotes(store::content_etag(w.record("abc").value_or(""))));
  // The same tag was valid until the replacement above; that write changed the bytes and with them
  // the tag, so using it a second time is a conflict.
  EXPECT_EQ(shown(w.put("abc", record_body("Stale"), tag)), kVersionConflict);
  // A tag says that the record was there when it was read. When no such record exists the
  // condition cannot hold, so this is a conflict too and must not turn into a create.
  EXPECT_EQ(shown(w.put("new", record_body("Nowhere"), tag)),
            R"(409 {"error":"version","message":"version conflict: connection new was changed by someone else"})");
  EXPECT_NE(w.record("abc").value_or("").find("Renamed"), std::string::npos);
  EXPECT_FALSE(w.record("new"));
}

TEST(DesktopConnectionRoutes, RecordsListByNameThenIdWithApprovalsAndOtherFilesSkippedAndDeeperOnesRead) {
  DesktopWorld w;
  EXPECT_EQ(shown(w.send("GET", "", RouteWorld::launch_key())), "200 []");
  // Neither the names nor the ids are put in order, so the listing has to sort. A and a differ
  // only in letter case, which lets the golden fix their place relative to each other.
  ASSERT_EQ(w.put("2", record_body("b")).status, 200);
  ASSERT_EQ(w.put("3", record_body("A", R"("credential":{"kind":"password","user":"ann"})")).status, 200);
  ASSERT_EQ(w.put("1", record_body("a", R"("odbc":{"dsn":"Sales"},"instance":"i1")")).status, 200);
  ASSERT_EQ(w.send("PUT", "/1/approvals", RouteWorld::launch_key(), R"({"connectionId":"1","texts":[]})").status, 200);
  // Created through the route so that it is a proper record, then moved one folder down, to check
  // that the listing also reads below the top folder.
  ASSERT_EQ(w.put("9", record_body("Deeper")).status, 200);
  const auto folder = w.world.folder.path() / "u7" / "connections";
  std::filesystem::create_directories(folder / "old");
  std::filesystem::rename(folder / "9.json", folder / "old" / "9.json");
  // Neither this file nor the next ends in .json and neither holds JSON, so a listing that tried
  // to read them would have nothing it could decode.
  std::ofstream(folder / "old" / "notes.txt", std::ios::binary) << "not a record";
  std::ofstream(folder / "1.json.bak", std::ios::binary) << "not a record";

  const auto listed = w.send("GET", "", RouteWorld::launch_key());
  // The golden can hold the tags as fixed text, because they depend on the stored bytes alone and
  // not on the time or the run.
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/desktop_connection_list.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(shown(listed), "200 " + expected);
}

TEST(DesktopConnectionRoutes, ApprovalsSitBesideAnExistingRecordUnderTheSameTagRuleAndGoWithIt) {
  DesktopWorld w;
  const Headers key = RouteWorld::launch_key();
  // Reading approvals that were never saved is no error, even without a record: the answer is a
  // document with only the id. It has no tag, as there is nothing stored that a later write could
  // replace.
  const auto none = w.send("GET", "/abc/approvals", key);
  EXPECT_EQ(shown(none), R"(200 {"connectionId":"abc"})");
  EXPECT_FALSE(none.field("etag"));
  // Writing is stricter than reading: without a record the approvals are refused, so none can be
  // left without their connection.
  EXPECT_EQ(shown(w.send("PUT", "/abc/approvals", key, R"({"connectionId":"abc","texts":[]})")),
            R"(404 {"error":"notFound","message":"not found: connection abc"})");
  EXPECT_EQ(w.all_stored(), "");

  ASSERT_EQ(w.put("abc", record_body("Sales")).status, 200);
  // One body is not an object, one lacks the id and one has an id of the wrong type; all three
  // must fail in decoding. The id is required although the path decides which one is stored.
  for (const char* body : {"[1]", R"({"texts":[]})", R"({"connectionId":5})"}) {
    const auto refused = w.send("PUT", "/abc/approvals", key, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(refused.body.starts_with(R"({"error":"invalid","message":"approvals: )")) << refused.body;
  }
  EXPECT_EQ(shown(w.send("PUT", "/abc/approvals", key, R"({"texts":[]})")),
            R"(400 {"error":"invalid","message":"approvals: missing field `connectionId`"})");

  // The wrong id comes second here. The stored document has the path's id in first place, and the
  // remaining members follow as they were sent and in their order.
  const auto saved = w.send("PUT", "/abc/approvals", key, R"({"texts":[],"connectionId":"other","pendingActions":[1]})");
  EXPECT_EQ(shown(saved), R"(200 {"connectionId":"abc","texts":[],"pendingActions":[1]})");
  const std::string stored = w.approvals("abc").value_or("");
  EXPECT_EQ(stored, saved.body);
  EXPECT_EQ(saved.field("etag"), in_quotes(store::content_etag(stored)));
  const auto read = w.send("GET", "/abc/approvals", key);
  EXPECT_EQ(shown(read), "200 " + stored);
  EXPECT_EQ(read.field("etag"), saved.field("etag"));

  EXPECT_EQ(shown(w.send("PUT", "/abc/approvals", key, R"({"connectionId":"abc"})")),
            R"(409 {"error":"version","message":"version conflict: the approvals of connection abc was changed by someone else"})");
  // The header value from the earlier answer goes back unchanged, quotes included. The new
  // document replaces the old one whole: pendingActions is gone from the file afterwards, not
  // merged in.
  EXPECT_EQ(w.send("PUT", "/abc/approvals", key, R"({"connectionId":"abc","texts":["q"]})", saved.field("etag")).status, 200);
  EXPECT_EQ(w.approvals("abc").value_or(""), R"({"connectionId":"abc","texts":["q"]})");

  // A delete takes no tag, and it removes the approvals with the record. Left behind, they would
  // turn up again under a new connection with the same id.
  EXPECT_EQ(shown(w.send("DELETE", "/abc", key)), "204 ");
  EXPECT_FALSE(w.record("abc"));
  EXPECT_FALSE(w.approvals("abc"));
  EXPECT_EQ(shown(w.send("DELETE", "/abc", key)), "204 ") << "nothing there is deleted too";
  // Record and approvals are told apart by their file names, so a dot in an id could not be
  // allowed: abc.approvals as an id would name the approvals file of abc.
  EXPECT_EQ(shown(w.send("DELETE", "/a.b", key)),
            R"(400 {"error":"invalid","message":"invalid: a connection id is 1-128 of [A-Za-z0-9_-]"})");
  // One character over the limit of 128, on a read, so the id is checked there as well and not
  // only on writes.
  EXPECT_EQ(shown(w.send("GET", "/" + std::string(129, 'a') + "/approvals", key)),
            R"(400 {"error":"invalid","message":"invalid: a connection id is 1-128 of [A-Za-z0-9_-]"})");
}

TEST(DesktopConnectionRoutes, OnlyTheOwnerOrAnAdminWritesWhileEveryMemberReads) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DesktopWorld w;
  ASSERT_EQ(w.put("abc", record_body("Sales")).status, 200);
  ASSERT_EQ(w.send("PUT", "/abc/approvals", RouteWorld::launch_key(), R"({"connectionId":"abc"})").status, 200);
  // Compared again after all the refusals. Nothing may be written in between, so everything that
  // is needed has to be stored before this line.
  const std::string before = w.all_stored();
  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  // One call for each kind of write: replacing, creating, deleting and saving approvals. None
  // carries a tag, so for someone who may write, the first and the last would be conflicts; a 403
  // instead shows that the role is checked before the tag.
  const Call writes[] = {
      {"PUT", "/abc", record_body("Changed", R"("host":"elsewhere")")},
      {"PUT", "/new", record_body("New")},
      {"DELETE", "/abc", ""},
      {"PUT", "/abc/approvals", R"({"connectionId":"abc","texts":["q"]})"},
  };
  const Call reads[] = {{"GET", "", ""}, {"GET", "/abc/approvals", ""}};
  for (const AccountRole role : {AccountRole::Guest, AccountRole::Viewer, AccountRole::Editor, AccountRole::Manager}) {
    const Headers who = w.as(role);
    for (const Call& call : writes)
      EXPECT_EQ(shown(w.send(call.method, call.path, who, call.body)), kWritersOnly)
          << call.method << " " << call.path << " as role " << static_cast<int>(role);
    for (const Call& call : reads)
      EXPECT_EQ(w.send(call.method, call.path, who).status, 200) << call.path << " as role " << static_cast<int>(role);
  }
  // An owner, but of workspace 8, asking for workspace 7: a high role elsewhere gives nothing
  // here, and unlike a low-role member this person may not read either.
  const Headers stranger = w.world.person(31, {test::member_of(8, AccountRole::Owner, false)});
  for (const Call& call : writes)
    EXPECT_EQ(shown(w.send(call.method, call.path, stranger, call.body)),
              R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  for (const Call& call : reads)
    EXPECT_EQ(shown(w.send(call.method, call.path, stranger)),
              R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  // The gate comes before the body is judged: a secret name from a viewer is still the gate's.
  EXPECT_EQ(shown(w.send("PUT", "/abc", w.as(AccountRole::Viewer), record_body("S", R"("token":1)"))), kWritersOnly);
  EXPECT_EQ(w.all_stored(), before) << "no refusal writes";

  // The other side of the gate: admin and owner get through with the kinds of calls that were
  // refused above, so those refusals were about the role and not about the requests.
  EXPECT_EQ(w.send("PUT", "/new", w.as(AccountRole::Admin), record_body("New")).status, 200);
  EXPECT_EQ(w.send("PUT", "/own", w.as(AccountRole::Owner, 1), record_body("Own")).status, 200);
  EXPECT_EQ(w.send("DELETE", "/new", w.as(AccountRole::Admin)).status, 204);
}

TEST(DesktopConnectionRoutes, OfTwoCreatesOfOneIdAtOnceOneIsStoredAndTheOtherConflicts) {
  DesktopWorld w;
  ASSERT_EQ(w.send("GET", "", RouteWorld::launch_key()).status, 200);  // the server starts before both writers
  std::string answers[2];
  {
    // Each thread writes its own element of the array. The jthread joins at the closing brace, so
    // both answers are complete before they are read below; without the block they would be read
    // while the first request could still be running.
    std::jthread first([&] { answers[0] = shown(w.put("abc", record_body("First"))); });
    answers[1] = shown(w.put("abc", record_body("Second")));
  }
  // Either writer may win, so the test picks the one that got a 200. If neither did, the index is
  // 1 and the next check fails; if both did, the check on the loser fails.
  const int stored = answers[0].starts_with("200 ") ? 0 : 1;
  EXPECT_TRUE(answers[stored].starts_with("200 ")) << answers[0] << " / " << answers[1];
  EXPECT_EQ(answers[1 - stored], kVersionConflict);
  EXPECT_EQ("200 " + w.record("abc").value_or(""), answers[stored]) << "the winner's record is the one stored";
}

TEST(DesktopConnectionRoutes, ExtractorsRefuseInTheirOrderAndTheBodyLimitHolds) {
  DesktopWorld w;
  Headers json = test::with_json(RouteWorld::launch_key());
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // The cases follow the order in which a request is judged: the query, the content type, the JSON
  // syntax, the decoding of the record, then the rules for its values. The second case has a
  // broken body as well and still gets the query's error. The first four answers are plain text,
  // the later ones JSON. The TLS modes are quoted as sent, with their spaces and capitals,
  // although neither helps them past the check.
  const Case cases[] = {
      {"owner twice", "GET", "/v1/desktop/connections?owner=7&owner=8", RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice, before the body", "PUT", "/v1/desktop/connections/abc?owner=7&owner=8", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", "PUT", "/v1/desktop/connections/abc?owner=7", plain, record_body("S"),
       "415 Expected request with `Content-Type: application/json`"},
      {"not JSON", "PUT", "/v1/desktop/connections/abc/approvals?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no name", "PUT", "/v1/desktop/connections/abc?owner=7", json,
       R"({"connectionId":"abc","owner":{"kind":"document"},"sourceType":"mysql"})",
       R"(400 {"error":"invalid","message":"connection: missing field `name`"})"},
      {"a blank name", "PUT", "/v1/desktop/connections/abc?owner=7", json, record_body(" "),
       R"(400 {"error":"invalid","message":"invalid: a connection needs a name"})"},
      {"a bad id", "PUT", "/v1/desktop/connections/a%20b?owner=7", json, record_body("S"),
       R"(400 {"error":"invalid","message":"invalid: a connection id is 1-128 of [A-Za-z0-9_-]"})"},
      // Every driver encrypts: a mode that makes TLS optional would be stored and never honoured.
      {"TLS disabled", "PUT", "/v1/desktop/connections/abc?owner=7", json,
       record_body("S", R"("tls":{"mode":"disable"})"),
       R"(400 {"error":"invalid","message":"invalid: tls.mode 'disable' is not available: source connections are always encrypted"})"},
      {"TLS if offered", "PUT", "/v1/desktop/connections/abc?owner=7", json,
       record_body("S", R"("tls":{"mode":" Prefer"})"),
       R"(400 {"error":"invalid","message":"invalid: tls.mode ' Prefer' is not available: source connections are always encrypted"})"},
      {"TLS allowed", "PUT", "/v1/desktop/connections/abc?owner=7", json,
       record_body("S", R"("tls":{"mode":"ALLOW"})"),
       R"(400 {"error":"invalid","message":"invalid: tls.mode 'ALLOW' is not available: source connections are always encrypted"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(w.world.http(c.method, c.target, c.headers, c.body)), c.answer);
  }
  EXPECT_FALSE(w.record("abc")) << "no refused record was stored";

  constexpr std::size_t kLimit = 2'097'152;
  std::string body = record_body("Sales");
  // Spaces before the closing brace are valid JSON whitespace, so the body grows to exactly
  // 2,097,152 bytes, or 2 * 1024 * 1024, without a change to the record.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(w.world.http("PUT", "/v1/desktop/connections/abc?owner=7", json, body).status, 200);
  // One space more makes 2,097,153 bytes. The limit is therefore inclusive: the body before was
  // accepted and this one is refused, under another id so that the stored record plays no part.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(w.world.http("PUT", "/v1/desktop/connections/big?owner=7", json, body)),
            "413 Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(w.record("big"));
}

// One conditional write, no retry: a writer that wins between the caller's read and its write makes
// the caller's tag stale, and the record stays the winner's.
TEST(DesktopConnectionRoutes, ARecordChangedBetweenTheReadAndTheWriteIsAConflictAndStaysTheOthers) {
  DesktopWorld w;
  ASSERT_EQ(w.put("abc", record_body("Sales")).status, 200);
  // The tag is taken from the record before the other writer gets in, as a client that had just
  // read it would hold it.
  const std::string tag = store::content_etag(w.record("abc").value_or(""));
  const std::string read = w.record("abc").value_or("");
  w.world.lose_races("u7/connections/abc.json", 1);
  // This read gives the other writer its turn: the record changes after it, which the check two
  // lines on confirms before the real request is sent.
  ASSERT_TRUE(w.world.run(w.world.state.engine->store().get_object("u7/connections/abc.json")));
  const std::string theirs = w.record("abc").value_or("");
  ASSERT_NE(theirs, read) << "the other writer wrote after the read";
  EXPECT_EQ(shown(w.put("abc", record_body("Mine"), tag)), kVersionConflict);
  EXPECT_EQ(w.record("abc").value_or(""), theirs);
}

TEST(ApprovalsResponse, TheTagIsTheETagElseTheVersionElseEmptyAndAnUnsendableOneIsLeftOut) {
  // Builds a new document for each case, because the response takes it over. Its id is old while
  // the responses are asked for c1, so the expected body also shows that the given id replaces the
  // one in the document.
  const auto document = [] {
    core::json::Object doc;
    doc.push_back_unchecked("connectionId", core::json::Value(std::string_view("old")));
    doc.push_back_unchecked("texts", core::json::Value(core::json::Array{}));
    doc.push_back_unchecked("approvedTexts", core::json::Value(core::json::Array{}));
    doc.push_back_unchecked("pendingActions", core::json::Value(core::json::Array{}));
    doc.push_back_unchecked("approvedActions", core::json::Value(core::json::Array{}));
    return core::json::Value(std::move(doc));
  };
  // With both present the etag wins; without it the version is used, so 7 becomes "7" in quotes;
  // with neither the header is an empty pair of quotes. A tag with a line feed cannot be sent in a
  // header, so the header is dropped while the answer stays a 200 with its full body.
  struct Case {
    store::ObjectVersion version;
    std::optional<std::string> etag;
  } cases[] = {
      {{"cbf29ce484222325-0", "7"}, "\"cbf29ce484222325-0\""},
      {{std::nullopt, "7"}, "\"7\""},
      {{std::nullopt, std::nullopt}, "\"\""},
      {{"a\nb", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    const http::Response r = approvals_response({"c1", document(), c.version});
    EXPECT_EQ(shown(r),
              R"(200 {"connectionId":"c1","texts":[],"approvedTexts":[],"pendingActions":[],"approvedActions":[]})");
    EXPECT_EQ(r.fields.first("content-type"), std::optional<std::string_view>("application/json"));
    const auto etag = r.fields.first("etag");
    // The header is a view and the expected value a string, so it is copied into a string first; a
    // missing header stays an empty optional, distinct from an empty tag.
    EXPECT_EQ(etag ? std::optional<std::string>(*etag) : std::nullopt, c.etag);
  }
  // An array cannot take the id, so the answer is a 500. Its version is empty, which for a good
  // document would have given the empty quoted tag; here no tag may be sent at all.
  const http::Response damaged = approvals_response({"c1", core::json::Value(core::json::Array{}), {}});
  EXPECT_EQ(damaged.status, 500);
  EXPECT_FALSE(damaged.fields.first("etag"));
}

}  // namespace
}  // namespace tabrix::api::desktop_connections_route_test
