// The approvals body's records read from parsed objects: keys in any order, unknown keys skipped,
// and a repeated key held once.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

// One text serves as both the input and the expected output: a record is read from it and written
// again. It must therefore be exactly what the writer produces, with the same member order, no
// spaces and nulls written out.
struct WritebackRecordText {
  const char* record;
  // Hides the record's type behind a common signature, so that a single table and loop serve them
  // all.
  std::string (*read)(const json::Value&);
  const char* text;
};

// A new record needs one row here, with its members in the order the writer uses; otherwise the
// comparison fails even if the reading is right.
const WritebackRecordText kWritebackRecordTexts[] = {
    {"ApprovedAction", test::from_value<ApprovedAction>,
     R"({"actionId":"a0","actionHash":"h0","summary":"delete orders","approvedAt":"2024-05-01T07:00:00Z"})"},
    {"ApprovedText", test::from_value<ApprovedText>,
     R"({"queryTextId":5,"textHash":"th","approvedAt":"2024-05-01T07:00:00Z"})"},
    {"ConnectionWriteback", test::from_value<ConnectionWriteback>,
     R"({"approvedActions":[{"actionId":"a0","actionHash":"h0","summary":"s","approvedAt":null}],"pendingActions":[],)"
     R"("approvedTexts":[{"queryTextId":5,"textHash":"th","approvedAt":null}],"texts":[]})"},
    {"Finding", test::from_value<Finding>, R"({"patternId":"p1","severity":"warn","line":2,"excerpt":"drop"})"},
    {"LocalText", test::from_value<LocalText>,
     R"({"id":5,"name":"Open orders","kind":"select","text":"select * from orders where id = @id",)"
     R"("parameters":[{"name":"@id","type":"int"}],"textHash":"th","reviewState":"clean",)"
     R"("findings":[{"patternId":"p1","severity":"warn","line":2,"excerpt":"drop"}],"statementKind":"select",)"
     R"("rulesVersion":3,"updatedAt":"2024-05-01T09:00:00Z","typed":true})"},
    {"PendingAction", test::from_value<PendingAction>,
     R"({"actionId":"a1","actionHash":"h1","summary":"update orders","actionName":"Close","operation":"update",)"
     R"("targetKind":"table","object":"orders","statement":"","parameters":["@id"],"owner":40,"datasetId":7,)"
     R"("firstSeenAt":"2024-05-01T08:00:00Z","lastSeenAt":"2024-05-01T09:00:00Z"})"},
};

TEST(WritebackRecordReaders, ParsedObjectsMatchKeysInAnyOrderAndSkipOthers) {
  for (const WritebackRecordText& w : kWritebackRecordTexts) {
    EXPECT_EQ(w.read(test::parsed(w.text)), w.text) << w.record;
    // The members reach the reader in another order, but the expected text stays as it was,
    // because the output order comes from the writer and not from the input.
    EXPECT_EQ(w.read(test::shuffled_members(w.text)), w.text) << w.record;
  }
}

// A parsed object holds a repeated key once, in its first place with its last value.
TEST(WritebackRecordReaders, RepeatedKeysOfParsedObjects) {
  // The first "line" is a valid 1 and the last is -1. The refusal quotes -1, which shows that the
  // later value replaced the earlier one before the record was read.
  EXPECT_EQ(test::from_parsed<Finding>(R"({"line":1,"patternId":"p","severity":"s","line":-1})"),
            "invalid value: integer `-1`, expected usize");
  // Key names are compared with their case: "QueryTextId" counts as an unknown key and is skipped,
  // which leaves the required "queryTextId" missing.
  EXPECT_EQ(test::from_parsed<ApprovedText>(R"({"QueryTextId":5,"textHash":"th"})"), "missing field `queryTextId`");
}

}  // namespace
}  // namespace tabrix::core
