// The write-back bodies: what each reads as, and the refusals with their status and the path of the
// failing member, also inside the write actions, change rows and audit entries they carry.
#include "bodies/writeback_bodies.hpp"

#include <string>

#include "bodies/body_answers.hpp"

namespace tabrix::api::writeback_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// Gives three members of a write action and leaves the others out, so a body that carries it also
// shows the defaults. In kActionWritten enabled and notifyAuthorOnFailure come out true, dryRun
// false, and keys and bindings as empty lists.
const std::string kAction = R"({"name":"Fix","operation":"update","target":{"kind":"qvql","text":"x"}})";
// The version is left out and reads as 0; the row id 4 is kept as given.
const std::string kRow = R"({"kind":"delete","rowId":4})";
// What they write back as: every member, the defaults filled in.
const std::string kActionWritten =
    R"({"actionId":"","name":"Fix","operation":"update","order":0,"enabled":true,"dryRun":false,)"
    R"("notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"x"},"keys":[],"bindings":[],"authorUserId":0,"updatedBy":0})";
// The maps that a row leaves out are written as empty objects, unlike those of an audit entry in
// kEntryWritten, which are written as null.
const std::string kRowWritten =
    R"({"rowIndex":0,"kind":"delete","rowId":4,"version":0,"key":{},"old":{},"new":{},"cleared":[]})";
// Texts that the entry leaves out become empty strings, and its absent numbers 0. This is the
// whole entry in its written member order, so a new member has to be added here at its place.
const std::string kEntryWritten =
    R"({"runId":1,"at":"2025-01-02T03:04:05Z","invokerUserId":2,"authorUserId":3,"actionId":"","actionName":"",)"
    R"("operation":"insert","target":"","rowIndex":0,"key":null,"old":null,"new":null,"cleared":[],"outcome":"ok",)"
    R"("affected":0,"message":"","dryRun":false})";
// An entry can't do without at: bad_entry below carries one with a runId alone and is refused for
// that member.
const std::string kEntry =
    R"({"runId":1,"at":"2025-01-02T03:04:05Z","invokerUserId":2,"authorUserId":3,"operation":"insert","outcome":"ok"})";

// A row of the table pairs a body type with a request text and what must come back: the body
// written out again, or a refusal through fits or parse. WritebackBody may be empty because both
// its lists have defaults, while ExternalBody needs its action.
TEST(WritebackBodies, WritebackAndExternalBodies) {
  // The key field is given twice and expected twice: reading keeps duplicates.
  const std::string with_action = R"({"keyFields":["id","id"],"actions":[)" + kAction + "]}";
  const std::string external = R"({"action":)" + kAction + "}";
  // A body may also come as an array of its members by position, so element 0 is the action here
  // and the answer equals that of the object form.
  const std::string external_array = "[" + kAction + "]";
  // Columns count from 1 to where the reader stood. In {"actions":null} the null fills columns 12
  // to 15, so the answer says 15. A missing field is noticed at the closing brace of its object, a
  // duplicate at the closing quote of the second key. The path in front names the failing member;
  // a fault of the body itself has none. In [[],[],[]] two elements are read by position, and the
  // third, at column 8, is answered through parse, not fits.
  const body_answers::BodyCase cases[] = {
      {answer<WritebackBody>, "{}", R"({"keyFields":[],"actions":[]})"},
      {answer<WritebackBody>, "[]", R"({"keyFields":[],"actions":[]})"},
      {answer<WritebackBody>, R"([["id"]])", R"({"keyFields":["id"],"actions":[]})"},
      {answer<WritebackBody>, with_action.c_str(), R"({"keyFields":["id","id"],"actions":[)" + kActionWritten + "]}"},
      {answer<WritebackBody>, R"({"actions":null})", fits("actions: invalid type: null, expected a sequence at line 1 column 15")},
      {answer<WritebackBody>, R"({"keyFields":null})", fits("keyFields: invalid type: null, expected a sequence at line 1 column 17")},
      {answer<WritebackBody>, R"({"keyFields":[1]})", fits("keyFields[0]: invalid type: integer `1`, expected a string at line 1 column 15")},
      {answer<WritebackBody>, R"({"actions":[{"name":"a"}]})", fits("actions[0]: missing field `operation` at line 1 column 24")},
      {answer<WritebackBody>, R"({"keyFields":[],"keyFields":[]})", fits("duplicate field `keyFields` at line 1 column 27")},
      {answer<WritebackBody>, R"([[],[],[]])", parse("trailing characters at line 1 column 8")},
      {answer<WritebackBody>, "5", fits("invalid type: integer `5`, expected struct WritebackBody at line 1 column 1")},
      {answer<ExternalBody>, external.c_str(), R"({"action":)" + kActionWritten + "}"},
      {answer<ExternalBody>, external_array.c_str(), R"({"action":)" + kActionWritten + "}"},
      {answer<ExternalBody>, "{}", fits("missing field `action` at line 1 column 2")},
      {answer<ExternalBody>, "[]", fits("invalid length 0, expected struct ExternalBody with 1 element at line 1 column 2")},
      {answer<ExternalBody>, R"({"action":null})", fits("action: invalid type: null, expected struct WriteAction at line 1 column 14")},
      {answer<ExternalBody>, R"({"action":{"name":"a","operation":"upsert"}})",
       fits("action.operation: unknown variant `upsert`, expected one of `update`, `insert`, `delete` at line 1 column 42")},
      {answer<ExternalBody>, "[1]", fits("[0]: invalid type: integer `1`, expected struct WriteAction at line 1 column 2")},
      {answer<ExternalBody>, R"("a")", fits("invalid type: string \"a\", expected struct ExternalBody at line 1 column 3")},
  };
  body_answers::expect_answers(cases);
}

// Both bodies hold one required list: it may be empty, but neither absent nor null. Refusals of a
// WritebackRunBody call it struct RunBody, so the name in the answer is not the C++ type's name.
TEST(WritebackBodies, RunAndAuditBodies) {
  const std::string rows = R"({"rows":[)" + kRow + "," + kRow + "]}";
  // The first row is good, so the path has to count to rows[1]. The opening takes 9 characters,
  // kRow 27 and the text up to the number 26, which makes -1 end at column 64.
  const std::string bad_second_row = R"({"rows":[)" + kRow + R"(,{"kind":"update","rowId":-1}]})";
  const std::string bad_kind = R"({"rows":[{"kind":"insert"},{"kind":"merge"}]})";
  // The outer bracket is the body by position, the inner one its list of entries.
  const std::string entries = R"([[)" + kEntry + "]]";
  // The refusal's column depends on the length of kEntry: 12 characters before it, 110 in it and
  // 12 for the second entry give 134. A longer kEntry moves that number.
  const std::string bad_entry = R"({"entries":[)" + kEntry + R"(,{"runId":1}]})";
  // An object in place of the list is refused before its brace is consumed, so {"entries":{}}
  // gives column 11, the colon, while a null is consumed first and gives the column of its last
  // letter.
  const body_answers::BodyCase cases[] = {
      {answer<WritebackRunBody>, R"({"rows":[]})", R"({"rows":[]})"},
      {answer<WritebackRunBody>, "[[]]", R"({"rows":[]})"},
      {answer<WritebackRunBody>, rows.c_str(), R"({"rows":[)" + kRowWritten + "," + kRowWritten + "]}"},
      {answer<WritebackRunBody>, bad_second_row.c_str(), fits("rows[1].rowId: invalid value: integer `-1`, expected u64 at line 1 column 64")},
      {answer<WritebackRunBody>, bad_kind.c_str(),
       fits("rows[1].kind: unknown variant `merge`, expected one of `update`, `insert`, `delete` at line 1 column 42")},
      {answer<WritebackRunBody>, "{}", fits("missing field `rows` at line 1 column 2")},
      {answer<WritebackRunBody>, "[]", fits("invalid length 0, expected struct RunBody with 1 element at line 1 column 2")},
      {answer<WritebackRunBody>, R"({"rows":null})", fits("rows: invalid type: null, expected a sequence at line 1 column 12")},
      {answer<WritebackRunBody>, "null", fits("invalid type: null, expected struct RunBody at line 1 column 4")},
      {answer<AuditBody>, R"({"entries":[]})", R"({"entries":[]})"},
      {answer<AuditBody>, entries.c_str(), R"({"entries":[)" + kEntryWritten + "]}"},
      {answer<AuditBody>, bad_entry.c_str(), fits("entries[1]: missing field `at` at line 1 column 134")},
      {answer<AuditBody>, "{}", fits("missing field `entries` at line 1 column 2")},
      {answer<AuditBody>, "[]", fits("invalid length 0, expected struct AuditBody with 1 element at line 1 column 2")},
      {answer<AuditBody>, R"({"entries":{}})", fits("entries: invalid type: map, expected a sequence at line 1 column 11")},
      {answer<AuditBody>, R"({"entries":[],"entries":[]})", fits("duplicate field `entries` at line 1 column 23")},
      {answer<AuditBody>, R"([[],1])", parse("trailing characters at line 1 column 5")},
  };
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::writeback_bodies_test
