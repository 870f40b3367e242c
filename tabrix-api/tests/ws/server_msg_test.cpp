// The socket's server messages as clients receive them: every tag byte for byte, the fields left
// out or written as null, the records' cell values, and texts escaped as another JSON writer
// escapes them.

#include "tabrix-api/ws/server_msg.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::ws {
namespace {

namespace json = core::json;
using namespace server;

struct Written {
  ServerMsg msg;
  const char* text;
};

std::shared_ptr<const core::RowObjects> rows() {
  json::Object first;
  first.insert("__rowId", std::uint64_t{1});
  first.insert("__version", std::uint64_t{3});
  first.insert("Zone", "north");
  first.insert("Amount", -2.5);
  first.insert("Count", std::int64_t{-4});
  first.insert("Note", json::Value());
  json::Object second;
  second.insert("__rowId", std::uint64_t{2});
  second.insert("__version", std::uint64_t{1});
  second.insert("__deleted", true);
  second.insert("Zone", "so\"uth\n");
  return std::make_shared<const core::RowObjects>(core::RowObjects{std::move(first), std::move(second)});
}

TEST(ServerMsg, EveryTagWritten) {
  constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
  const Written cases[] = {
      {Authenticated{9, 1700000000, "2f1c3a52-8d8e-4b8c-9a55-0c4e1f6f7a10"},
       R"({"authenticated":{"userId":9,"expiresAt":1700000000,)"
       R"("connectionId":"2f1c3a52-8d8e-4b8c-9a55-0c4e1f6f7a10"}})"},
      // A credential that expired before 1970 is still written, as a negative i64.
      {Authenticated{9, -86400, "c"}, R"({"authenticated":{"userId":9,"expiresAt":-86400,"connectionId":"c"}})"},
      {Authenticated{0, kMinI64, ""},
       R"({"authenticated":{"userId":0,"expiresAt":-9223372036854775808,"connectionId":""}})"},
      {RecordsChanged{3, 40, 2, 17, rows()},
       R"({"recordsChanged":{"ownerId":3,"datasetId":40,"generation":2,"manifestVersion":17,"records":[)"
       R"({"__rowId":1,"__version":3,"Zone":"north","Amount":-2.5,"Count":-4,"Note":null},)"
       R"({"__rowId":2,"__version":1,"__deleted":true,"Zone":"so\"uth\n"}]}})"},
      {RecordsChanged{3, 40, 4294967295u, 18446744073709551615u, nullptr},
       R"({"recordsChanged":{"ownerId":3,"datasetId":40,"generation":4294967295,)"
       R"("manifestVersion":18446744073709551615,"records":[]}})"},
      {DatasetEdited{3, 40, {9, "Ann"}, EditCounts{1, 2, 3}, 2, 18},
       R"({"datasetEdited":{"ownerId":3,"datasetId":40,"by":{"userId":9,"name":"Ann"},)"
       R"("edits":{"updated":1,"added":2,"deleted":3},"generation":2,"manifestVersion":18}})"},
      // A reader who may not see the counts gets no `edits` key at all.
      {DatasetEdited{3, 40, {9, "Ann"}, std::nullopt, 2, 18},
       R"({"datasetEdited":{"ownerId":3,"datasetId":40,"by":{"userId":9,"name":"Ann"},"generation":2,)"
       R"("manifestVersion":18}})"},
      {DatasetReplaced{3, 40, 5, 19},
       R"({"datasetReplaced":{"ownerId":3,"datasetId":40,"generation":5,"manifestVersion":19}})"},
      {RowAccessChanged{3, 40, 5, 19},
       R"({"rowAccessChanged":{"ownerId":3,"datasetId":40,"generation":5,"manifestVersion":19}})"},
      {RowAccessChanged{3, 40, std::nullopt, std::nullopt}, R"({"rowAccessChanged":{"ownerId":3,"datasetId":40}})"},
      {RowAccessChanged{3, 40, 0, std::nullopt},
       R"({"rowAccessChanged":{"ownerId":3,"datasetId":40,"generation":0}})"},
      {DatasetAccessRevoked{3, 40}, R"({"datasetAccessRevoked":{"ownerId":3,"datasetId":40}})"},
      // `by` is a bare user id here, a UserRef everywhere else.
      {DefinitionChanged{3, 12, 6, 9}, R"({"definitionChanged":{"ownerId":3,"reportId":12,"version":6,"by":9}})"},
      {AccessRevoked{3, 12}, R"({"accessRevoked":{"ownerId":3,"reportId":12}})"},
      {TokenRefresh{}, R"({"tokenRefresh":{}})"},
      {AccountChanged{3}, R"({"accountChanged":{"ownerId":3}})"},
      {LockChanged{3, 12, UserRef{9, "Ann"}, std::nullopt},
       R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":{"userId":9,"name":"Ann"}}})"},
      {LockChanged{3, 12, UserRef{9, "Ann"}, true},
       R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":{"userId":9,"name":"Ann"},"broken":true}})"},
      // Nobody holds the lock: the holder is there as null, and `broken` is left out.
      {LockChanged{3, 12, std::nullopt, std::nullopt}, R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":null}})"},
      {LockChanged{3, 12, std::nullopt, false},
       R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":null,"broken":false}})"},
      {EditRequested{3, 12, {10, "Bo"}},
       R"({"editRequested":{"ownerId":3,"reportId":12,"by":{"userId":10,"name":"Bo"}}})"},
      {Presence{3, 12, {PresenceItem{9, "Ann", "edit", 2, true}, PresenceItem{10, "Bo", "dash", 0, false}}},
       R"({"presence":{"ownerId":3,"reportId":12,"users":[)"
       R"({"userId":9,"name":"Ann","mode":"edit","pageIndex":2,"holdsLock":true},)"
       R"({"userId":10,"name":"Bo","mode":"dash","pageIndex":0,"holdsLock":false}]}})"},
      {Presence{3, 12, {}}, R"({"presence":{"ownerId":3,"reportId":12,"users":[]}})"},
      {server::Error{"unreadable message: expected value at line 1 column 1"},
       R"({"error":{"message":"unreadable message: expected value at line 1 column 1"}})"},
      {HeartbeatAck{}, R"({"heartbeatAck":{"datasets":[],"reports":[]}})"},
      {HeartbeatAck{{DatasetVersionRef{3, 40, 2, 17}, DatasetVersionRef{4, 41, 0, 0}}, {ReportVersionRef{3, 12, 6}}},
       R"({"heartbeatAck":{"datasets":[{"ownerId":3,"datasetId":40,"generation":2,"manifestVersion":17},)"
       R"({"ownerId":4,"datasetId":41,"generation":0,"manifestVersion":0}],)"
       R"("reports":[{"ownerId":3,"reportId":12,"version":6}]}})"},
      {Resync{}, R"({"resync":{}})"},
  };
  for (const Written& c : cases) EXPECT_EQ(write_server_msg(c.msg), c.text) << c.text;
}

TEST(ServerMsg, RecordsAreSharedNotCopied) {
  const auto shared = rows();
  const ServerMsg msg = RecordsChanged{3, 40, 2, 17, shared};
  EXPECT_EQ(std::get<RecordsChanged>(msg).records.get(), shared.get());
  // Equal by content wherever the rows are held; no rows and an empty list are the same.
  EXPECT_EQ((RecordsChanged{3, 40, 2, 17, shared}), (RecordsChanged{3, 40, 2, 17, rows()}));
  EXPECT_EQ((RecordsChanged{3, 40, 2, 17, nullptr}),
            (RecordsChanged{3, 40, 2, 17, std::make_shared<const core::RowObjects>()}));
  EXPECT_NE((RecordsChanged{3, 40, 2, 17, shared}), (RecordsChanged{3, 40, 2, 17, nullptr}));
}

// Texts as Python's json module writes them with ensure_ascii off and no white space: quote,
// backslash and control characters escaped (the five short escapes, the rest as \u00XX in
// lower-case hex), everything else, DEL and the line separators included, as UTF-8.
TEST(ServerMsg, TextsEscapedAsAnotherWriterEscapesThem) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  std::vector<std::string> texts = {
      "", "plain", "quote \" and backslash \\ and slash /", "\x7f", "caf\xc3\xa9", "\xe2\x80\xa8\xe2\x80\xa9",
      "\xf0\x9f\x98\x80 emoji", "\\u0041 stays as written", "tab\tcr\rlf\nbs\bff\f",
  };
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
  texts.push_back(controls);
  const char* program =
      "import json, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    text = bytes.fromhex(line.strip()).decode('utf-8')\n"
      "    print(json.dumps({'error': {'message': text}}, ensure_ascii=False, separators=(',', ':')))\n";
  std::vector<std::string> lines;
  for (const std::string& t : texts) lines.push_back(core::test::hex_line(t));
  const auto printed = core::test::python_output(program, lines);
  ASSERT_TRUE(printed);
  std::string ours;
  for (const std::string& t : texts) ours += write_server_msg(server::Error{t}) + "\n";
  EXPECT_EQ(ours, *printed);
}

}  // namespace
}  // namespace tabrix::api::ws
