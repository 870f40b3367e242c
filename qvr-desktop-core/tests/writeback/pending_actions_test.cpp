// What a write action through a connection runs, how it waits for approval, and when an approval
// stops matching it.
#include "writeback/pending_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "approvals/approval_records.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "platform/sha256.hpp"

namespace qvr::desktop {
namespace pending_actions_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::SourceType;

// Reads an action from its JSON. A text that does not read marks the test as failed and gives a
// default action, because a function that returns a value cannot use the ASSERT macros.
core::WriteAction pending_action_of(std::string_view text) {
  auto read = json::read_json_text<core::WriteAction>(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().to_string());
  return read ? *read : core::WriteAction{};
}

// A fixed moment, 2023-11-14T22:13:20Z, so that the times in the expected JSON can be written out
// as text.
core::UtcDateTime pending_seen_at() { return *core::UtcDateTime::from_unix_seconds(1'700'000'000); }

/// A write text 7 "Raise" kept approved for its hash, and a read text 8.
connect::ConnectionWriteback pending_state(std::string statement) {
  connect::ConnectionWriteback state;
  connect::LocalText text;
  text.id = 7;
  text.name = "Raise";
  text.kind = "write";
  text.text = std::move(statement);
  core::TextParameter pct;
  pct.name = "@pct";
  pct.type = core::ValueType::Decimal;
  // Copied from pct, so both parameters are decimals and differ only in name.
  core::TextParameter id = pct;
  id.name = "@id";
  text.parameters = {pct, id};
  // Hashes the stored text, since `statement` was moved from above. The approval below takes the
  // same hash, which is what ties it to this exact wording.
  text.text_hash = qvr::platform::sha256_hex(text.text);
  text.review_state = "clear";
  state.approved_texts.push_back(connect::ApprovedText{7, text.text_hash, std::nullopt});
  state.texts.push_back(text);
  // Starts as a copy of text 7 and so keeps its parameters and clear review state. Its own hash
  // has to be computed again after the text is replaced, or the approval would be for the wrong
  // wording.
  connect::LocalText read = text;
  read.id = 8;
  read.name = "Look";
  read.kind = "read";
  read.text = "SELECT 1";
  read.text_hash = qvr::platform::sha256_hex(read.text);
  state.approved_texts.push_back(connect::ApprovedText{8, read.text_hash, std::nullopt});
  state.texts.push_back(read);
  return state;
}

// Follows the two steps an action goes through: it is resolved against the connection's state, and
// only a resolved one is built into a pending action. A refusal to resolve comes back as the
// error's JSON, so either result can be compared as text.
std::string pending_outcome(const core::WriteAction& action, const connect::ConnectionWriteback& state,
                            SourceType source = SourceType::PostgreSql) {
  auto resolved = resolve_write_spec(action, state);
  if (!resolved) return json::to_compact(connect::cmd_error_value(resolved.error()));
  // 12 is the owner and 34 the dataset, as they appear in the expected JSON.
  return json::write_json_text(build_pending_action(action, *resolved, source, 12, 34, pending_seen_at()));
}

// The plain case the tests start from: one new value and one key. Its binding for price does not
// mention patch, and the statement built from it keeps the old price when no new one comes,
// through COALESCE.
constexpr const char* kUpdateTable =
    R"j({"actionId":"0123456789abcdef0123456789abcdef","name":"Update price","operation":"update",)j"
    R"j("target":{"kind":"table","connectionId":"pg","object":{"name":"public.items","type":"table"}},"keys":["id"],)j"
    R"j("bindings":[{"parameter":"price","source":"new","field":"price"},{"parameter":"id","source":"key","field":"id"}]})j";

// The raw strings need the delimiter j because some expected texts contain a parenthesis followed
// by a quote, which would end a plain raw string early.
TEST(PendingActions, APendingActionShowsTheStatementAndWhereEachValueComesFrom) {
  const connect::ConnectionWriteback state = pending_state("UPDATE items SET price = price * @pct WHERE id = @id");
  const std::string hash_of_table = write_spec_fingerprint(*resolve_write_spec(pending_action_of(kUpdateTable), state));
  // The common tail of each expected JSON. First and last seen are equal because the action is
  // built once, from a single moment.
  const std::string times = R"j("owner":12,"datasetId":34,"firstSeenAt":"2023-11-14T22:13:20Z","lastSeenAt":"2023-11-14T22:13:20Z"})j";
  // Placeholders follow the source: @v0 for PostgreSQL, :v0 for Oracle. In the text case @pct
  // becomes @t0 and @id becomes @t1, although the action binds @id first, because @pct comes first
  // in the statement. An action that resolves but cannot be built still gives a pending action,
  // with the reason in place of the statement and no parameters.
  const struct {
    std::string action;
    SourceType source;
    std::string pending;  ///< from "summary" on
  } cases[] = {
      {kUpdateTable, SourceType::PostgreSql,
       R"j("summary":"update table public.items","actionName":"Update price","operation":"update","targetKind":"table",)j"
       R"j("object":"public.items","statement":"UPDATE \"public\".\"items\" SET \"price\" = COALESCE(@v0, \"price\") WHERE \"id\" = @v1",)j"
       R"j("parameters":["@v0 ← new price","@v1 ← key id"],)j"},
      {kUpdateTable, SourceType::Oracle,
       R"j("summary":"update table public.items","actionName":"Update price","operation":"update","targetKind":"table",)j"
       R"j("object":"public.items","statement":"UPDATE \"public\".\"items\" SET \"price\" = COALESCE(:v0, \"price\") WHERE \"id\" = :v1",)j"
       R"j("parameters":[":v0 ← new price",":v1 ← key id"],)j"},
      {R"j({"actionId":"a1","name":"Bad","operation":"delete","target":{"kind":"table","connectionId":"pg","object":{"name":"a.b.c","type":"table"}},)j"
       R"j("keys":["id"],"bindings":[{"parameter":"id","source":"key","field":"id"}]})j",
       SourceType::PostgreSql,
       R"j("summary":"delete table a.b.c","actionName":"Bad","operation":"delete","targetKind":"table","object":"a.b.c",)j"
       R"j("statement":"(can't be built: The object name is malformed.)","parameters":[],)j"},
      {R"j({"actionId":"a2","name":"Call","operation":"update","target":{"kind":"procedure","connectionId":"pg","object":{"name":"p","type":"procedure"}},)j"
       R"j("bindings":[{"parameter":"a","source":"new","field":"x","patch":false},{"parameter":"@who","source":"user","value":5},)j"
       R"j({"parameter":"@mail","source":"user","value":"email"},{"parameter":"@at","source":"now"}]})j",
       SourceType::SqlServer,
       R"j("summary":"update procedure p","actionName":"Call","operation":"update","targetKind":"procedure","object":"p",)j"
       R"j("statement":"EXEC p a = <new x (no patch)>, @who = <user id>, @mail = <user email>, @at = <now>",)j"
       R"j("parameters":["a ← new x (no patch)","@who ← user id","@mail ← user email","@at ← now"],)j"},
      {R"j({"actionId":"a3","name":"Raise prices","operation":"update","target":{"kind":"text","connectionId":"pg","queryTextId":7},)j"
       R"j("bindings":[{"parameter":"@id","source":"key","field":"id"},{"parameter":"@pct","source":"const","value":1.5}]})j",
       SourceType::SqlServer,
       R"j("summary":"update text Raise prices","actionName":"Raise prices","operation":"update","targetKind":"text",)j"
       R"j("object":"Raise prices","statement":"UPDATE items SET price = price * @t0 WHERE id = @t1",)j"
       R"j("parameters":["@t0 ← const 1.5","@t1 ← key id"],)j"},
      // A text whose bindings do not fit it is shown with the reason.
      {R"j({"actionId":"a4","name":"Raise","operation":"update","target":{"kind":"text","connectionId":"pg","queryTextId":7},)j"
       R"j("bindings":[{"parameter":"@id","source":"key","field":"id"}]})j",
       SourceType::PostgreSql,
       R"j("summary":"update text Raise","actionName":"Raise","operation":"update","targetKind":"text","object":"Raise",)j"
       R"j("statement":"(can't be built: '@pct' needs a binding.)","parameters":[],)j"},
  };
  for (const auto& c : cases) {
    const core::WriteAction action = pending_action_of(c.action);
    // The expected hash comes from the same function the approval check relies on, so this pins
    // that the pending action carries that fingerprint, not a particular value. The dereference
    // needs an action that resolves, which even the ones that can't be built do.
    const std::string hash = write_spec_fingerprint(*resolve_write_spec(action, state));
    // The whole JSON is compared as text, so the order of its fields counts as well as their
    // values.
    EXPECT_EQ(pending_outcome(action, state, c.source),
              R"j({"actionId":")j" + action.action_id + R"j(","actionHash":")j" + hash + R"j(",)j" + c.pending + times)
        << c.action;
  }
  // 64 characters is the length of a SHA-256 written in hex.
  EXPECT_EQ(hash_of_table.size(), 64u);
}

// An approval is kept as a fingerprint, so a change to what runs must alter it, while a change to
// anything else must not cost the user the approval.
TEST(PendingActions, TheFingerprintHoldsExactlyWhileTheActionIsUnchanged) {
  const connect::ConnectionWriteback state = pending_state("UPDATE items SET price = price * @pct WHERE id = @id");
  const auto fingerprint = [&](const core::WriteAction& action, const connect::ConnectionWriteback& in) {
    return write_spec_fingerprint(*resolve_write_spec(action, in));
  };
  const core::WriteAction base = pending_action_of(kUpdateTable);
  const std::string hash = fingerprint(base, state);
  // Parsing the same JSON a second time gives an equal fingerprint, so it depends on the content
  // and not on the object in memory.
  EXPECT_EQ(fingerprint(pending_action_of(kUpdateTable), state), hash);
  // The name, order and other settings are not what runs.
  core::WriteAction renamed = base;
  renamed.name = "Another name";
  renamed.order = 9;
  renamed.dry_run = true;
  EXPECT_EQ(fingerprint(renamed, state), hash);
  // Each check below starts again from base, so exactly one part differs and a failure points at
  // that part.
  core::WriteAction changed = base;
  changed.keys = {"id", "region"};
  EXPECT_NE(fingerprint(changed, state), hash) << "keys";
  changed = base;
  // Only how the value is applied changes here; the parameter, source and field stay the same.
  changed.bindings[0].patch = false;
  EXPECT_NE(fingerprint(changed, state), hash) << "bindings";
  changed = base;
  changed.operation = core::WriteOperation::Delete;
  EXPECT_NE(fingerprint(changed, state), hash) << "operation";
  changed = base;
  // std::get throws if the target is not a table, so this relies on the kind of target in
  // kUpdateTable.
  std::get<core::TableTarget>(changed.target).object.name = "public.items2";
  EXPECT_NE(fingerprint(changed, state), hash) << "target";
  changed = base;
  // Keeps the connection and the object's name, so the difference lies in what kind of thing would
  // be run.
  changed.target = core::ProcedureTarget{std::nullopt, "pg", core::TargetObject{"public.items", "procedure"}};
  EXPECT_NE(fingerprint(changed, state), hash) << "target kind";
}

// Two separate guards are covered: the hash saved in the action, checked when it is resolved, and
// the fingerprint of the approval, checked against what it resolves to now.
TEST(PendingActions, ATypedTextActionNeedsTheTextItWasSavedWith) {
  const std::string before = "UPDATE items SET price = price * @pct WHERE id = @id";
  const connect::ConnectionWriteback state = pending_state(before);
  const std::string bindings =
      R"j("bindings":[{"parameter":"@id","source":"key","field":"id"},{"parameter":"@pct","source":"const","value":2}]})j";
  // Builds the same action with a chosen text id and saved hash. Both parameters of text 7 are
  // bound, so the cases differ only in the text they point to.
  const auto text_action = [&](std::uint64_t id, const std::string& hash) {
    return pending_action_of(R"j({"actionId":"t1","name":"Raise","operation":"update","target":{"kind":"text",)j"
                             R"j("connectionId":"pg","queryTextId":)j" +
                             std::to_string(id) + R"j(,"textHash":")j" + hash + R"j("},)j" + bindings);
  };
  // Equal to the hash pending_state stores for text 7, since both are taken from the same
  // statement.
  const std::string saved_hash = qvr::platform::sha256_hex(before);
  // The text edited after the action was saved (and approved again as clear).
  connect::ConnectionWriteback edited = pending_state("UPDATE items SET price = price * @pct * 2 WHERE id = @id");
  // The state is held by pointer because the same action must resolve against one state and be
  // refused against another; both outlive the table.
  const struct {
    core::WriteAction action;
    const connect::ConnectionWriteback* state;
    const char* outcome;  ///< an error's JSON, or "resolved"
  } cases[] = {
      {text_action(7, saved_hash), &state, "resolved"},
      {text_action(7, saved_hash), &edited,
       R"j({"code":"textChanged","message":"The text 'Raise' changed since the action was saved; save the action again."})j"},
      {text_action(7, ""), &edited, "resolved"},
      {text_action(8, ""), &state,
       R"j({"code":"invalidText","message":"'Look' is a read text; a write action needs a write text."})j"},
      {text_action(9, ""), &state, R"j({"code":"textNotFound","message":"This connection has no query text 9."})j"},
      {pending_action_of(R"j({"actionId":"r","name":"R","operation":"update","target":{"kind":"qvql","text":"x"}})j"), &state,
       R"j({"code":"notLocal","message":"Not an action on a connection."})j"},
  };
  // A refusal is compared with its message as well as its code, since the user reads the message.
  for (const auto& c : cases) {
    auto resolved = resolve_write_spec(c.action, *c.state);
    EXPECT_EQ(resolved ? std::string("resolved") : json::to_compact(connect::cmd_error_value(resolved.error())), c.outcome);
  }
  // Saved with no hash: the text as it is now runs, but an approval given before the edit no
  // longer matches it.
  const core::WriteAction unhashed = text_action(7, "");
  // The fingerprint as it was when approval was given, with the text still unedited.
  const std::string approved = write_spec_fingerprint(*resolve_write_spec(unhashed, state));
  connect::ConnectionWriteback approvals;
  // The approval sits in a state of its own, because the check needs only the action's id and its
  // current fingerprint. The id is the "t1" that text_action writes.
  approvals.approved_actions.push_back(connect::ApprovedAction{"t1", approved, "", std::nullopt});
  EXPECT_TRUE(is_action_approved(approvals, "t1", write_spec_fingerprint(*resolve_write_spec(unhashed, state))));
  EXPECT_FALSE(is_action_approved(approvals, "t1", write_spec_fingerprint(*resolve_write_spec(unhashed, edited))));
  // A text waiting for review is not run.
  connect::ConnectionWriteback waiting = state;
  // Entry 0 is text 7, which pending_state adds first. Its approval for the same hash is still in
  // the state, so this shows that the review state alone is enough to stop it.
  waiting.texts[0].review_state = "pendingReview";
  // Reading the error is valid only because resolving is refused here; an expected that holds a
  // value has no error to read.
  EXPECT_EQ(resolve_write_spec(unhashed, waiting).error().code, "textPendingReview");
}

}  // namespace pending_actions_test
}  // namespace qvr::desktop
