// The last gate before a read: which statement runs, and which are refused for want of approval.
#include "qvr-desktop-core/typed/text_resolution.hpp"

#include <gtest/gtest.h>

#include "approvals/approvals_world.hpp"
#include "approvals/text_rules.hpp"
#include "approvals/writeback_store.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"
#include "platform/sha256.hpp"

namespace qvr::desktop {
namespace text_resolution_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using connect::CmdError;
using connect::ConnectionWriteback;

// Every outcome here is folded by `resolve` into one string: "typed", "kept", or the refusal as
// JSON. Kept texts enter the connection's write-back state through `keep` and `change`, under
// owner 12 and id "c1", the same pair that SetUp gives `connection`. Reads of kept texts start
// with outdated copies of name, statement and hash, which shows whether resolving replaced them
// from the store. Since resolving edits the query it is given, a fresh query is built for each
// attempt.
const core::UtcDateTime kResolveNow = *core::parse_rfc3339_utc("2025-09-01T00:00:00Z");
constexpr const char* kKeptRead = "SELECT region FROM sales";

class TextResolutionTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  // The connection is set up twice: stored for the engine, which finds it by owner and id, and as
  // the object that resolving takes. Owner and id must agree in both, or the texts kept by `keep`
  // would not be found.
  void SetUp() override {
    put_connection(12, "c1", "Sales DB", "db1", "sales");
    connection.connection_id = "c1";
    connection.name = "Sales DB";
    connection.owner = core::LibraryOwner{12};
    connection.settings.source_type = core::SourceType::PostgreSql;
    connection.settings.host = "db1";
    connection.settings.database = "sales";
  }
  std::expected<ConnectionWriteback, CmdError> change(WritebackChange f) {
    return run(update_connection_writeback(*engine, 12, "c1", std::move(f)));
  }
  // The new id is captured by reference because the change answers with the whole state. If the
  // save fails, the id stays 0 and the test is marked as failed but runs on.
  std::uint64_t keep(connect::TextInput input) {
    std::uint64_t id = 0;
    EXPECT_TRUE(change([&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
      auto kept = save_query_text(s, core::SourceType::PostgreSql, input, kResolveNow);
      if (!kept) return std::unexpected(kept.error());
      id = kept->id;
      return {};
    }));
    return id;
  }
  static core::Query kept_read(std::uint64_t id) {
    core::Query read;
    read.object = core::ObjectRef{"sales", core::ObjectKind::Table};
    // No statement and a nonzero id make this a reference to a kept text. The "stale" values must
    // not survive a successful resolve.
    read.text = core::QueryText{id, "as chosen", std::nullopt, "stale", "stale-hash", {}};
    read.columns = {"region"};
    return read;
  }
  std::string resolve(core::Query& read) {
    auto got = run(resolve_approved_query_text(*state, connection, read));
    if (!got) return approvals_outcome(got);
    // The flag in a successful answer is true only for a typed text; a table read and an ordinary
    // kept text both give "kept".
    return *got ? "typed" : "kept";
  }

  core::Connection connection;
};

TEST_F(TextResolutionTest, ATableReadIsLeftAsItIs) {
  core::Query read;
  read.object = core::ObjectRef{"sales", core::ObjectKind::Table};
  const core::Query before = read;
  EXPECT_EQ(resolve(read), "kept");
  EXPECT_EQ(read, before);
}

TEST_F(TextResolutionTest, AnApprovedKeptReadResolvesUntilItsApprovalGoes) {
  // No approval call follows: a read text without findings is approved by the save itself.
  const std::uint64_t id = keep({0, "Regions", "read", kKeptRead, {}, false});
  core::Query read = kept_read(id);
  EXPECT_EQ(resolve(read), "kept");
  // The statement takes the table's place, so the object is cleared, while the chosen columns
  // stay.
  EXPECT_FALSE(read.object);
  EXPECT_EQ(read.text, (core::QueryText{id, "Regions", std::nullopt, kKeptRead, qvr::platform::sha256_hex(kKeptRead), {}}));
  EXPECT_EQ(read.columns, std::vector<std::string>{"region"});

  ASSERT_TRUE(change([&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    revoke_text_approval(s, id);
    return {};
  }));
  core::Query again = kept_read(id);
  EXPECT_EQ(resolve(again),
            R"({"code":"textPendingReview","message":"The query text 'Regions' waits for approval on this computer: )"
            R"(open the connection and approve it."})");

  core::Query missing = kept_read(77);
  EXPECT_EQ(resolve(missing), R"({"code":"textNotFound","message":"This connection has no query text 77."})");
}

TEST_F(TextResolutionTest, AnApprovedTextEditedSinceWaits) {
  const std::uint64_t id = keep({0, "Risky", "read", "SELECT * FROM t WHERE a > 1 OR 1=1", {}, false});
  ASSERT_TRUE(change([&](ConnectionWriteback& s) {
    // The approval names the hash of the text it is for, here that of the only text in the state.
    return approve_query_text(s, core::SourceType::PostgreSql, id, s.texts[0].text_hash, kResolveNow);
  }));
  core::Query read = kept_read(id);
  EXPECT_EQ(resolve(read), "kept");
  ASSERT_TRUE(change([&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    // Text and hash are edited in place, past `save_query_text`, so the approval still holds the
    // old hash. The refusal below shows that an approval covers one exact statement, not whatever
    // its id holds later.
    s.texts[0].text = "SELECT 2";
    s.texts[0].text_hash = qvr::platform::sha256_hex("SELECT 2");
    return {};
  }));
  core::Query edited = kept_read(id);
  EXPECT_EQ(resolve(edited).substr(0, 30), R"({"code":"textPendingReview","m)");
}

TEST_F(TextResolutionTest, AWriteTextIsNoRead) {
  const std::uint64_t id = keep({0, "Raise", "write", "UPDATE sales SET amount = 1", {}, false});
  core::Query read = kept_read(id);
  EXPECT_EQ(resolve(read), R"({"code":"invalidText","message":"'Raise' is a write text; a read needs a read text."})");
}

TEST_F(TextResolutionTest, AKeptTypedTextNeedsBothApprovals) {
  // The last `true` marks the text as typed. Saving it gives the kept text's approval but not the
  // typed one, so the first resolve is refused.
  const std::uint64_t id = keep({0, "Typed one", "read", kKeptRead, {}, true});
  core::Query read = kept_read(id);
  const std::string refused = resolve(read);
  // The expected refusal is built from `read.text` after resolving, so the two match only if
  // resolving filled the read with the very text it refused.
  EXPECT_EQ(refused, approvals_outcome(std::expected<void, CmdError>(std::unexpected(
                         typed_text_not_approved(connection, *read.text)))));
  EXPECT_NE(refused.find("typedTextNotApproved"), std::string::npos);

  ASSERT_TRUE(approve_typed_text(*state, connection, "Typed one", kKeptRead, {}));
  core::Query approved = kept_read(id);
  EXPECT_EQ(resolve(approved), "typed");

  ASSERT_TRUE(change([&](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    revoke_text_approval(s, id);
    return {};
  }));
  core::Query revoked = kept_read(id);
  EXPECT_EQ(resolve(revoked).substr(0, 30), R"({"code":"textPendingReview","m)")
      << "the typed approval alone does not do";
}

TEST_F(TextResolutionTest, InlineTextsResolveWithTheirOwnHash) {
  // Characters are counted, not bytes: the longest text that passes is 100,010 bytes.
  const std::string longest = std::string(99'990, 'x') + "éééééééééé";
  // Eleven é make 100,001 characters, one past the limit; the ten in `longest` make exactly
  // 100,000.
  const std::string too_long = std::string(99'990, 'x') + "ééééééééééé";
  const std::string refused = R"({"code":"invalidText","message":"A typed query text has 1 to 100,000 characters."})";
  struct Case {
    std::string statement;
    std::string outcome;
  } cases[] = {
      {"  \t\n ", refused},
      {"", refused},
      {too_long, refused},
  };
  for (const Case& c : cases) {
    core::Query read;
    read.text = core::QueryText{0, "Typed", c.statement, "", "", {}};
    EXPECT_EQ(resolve(read), c.outcome) << c.statement.size();
  }

  // The outer blanks are part of the statement: it is approved, run and hashed untrimmed.
  const std::string statement = " SELECT 1 ";
  ASSERT_TRUE(approve_typed_text(*state, connection, "Typed", statement, {}));
  core::Query read;
  read.object = core::ObjectRef{"sales", core::ObjectKind::View};
  // A given statement wins over everything carried beside it: id 5 becomes 0, "SELECT 2" gives way
  // to the statement, and the carried hash is computed anew. Otherwise a report could show one
  // text and run another.
  read.text = core::QueryText{5, "Typed", statement, "SELECT 2", "carried-hash", {}};
  EXPECT_EQ(resolve(read), "typed");
  EXPECT_FALSE(read.object);
  EXPECT_EQ(read.text, (core::QueryText{0, "Typed", statement, statement, qvr::platform::sha256_hex(statement), {}}));

  core::Query unapproved;
  unapproved.text = core::QueryText{0, "Long", longest, "", "", {}};
  const std::string answer = resolve(unapproved);
  EXPECT_EQ(answer.substr(0, 31), R"({"code":"typedTextNotApproved",)") << "the length passes, the approval does not";
  // The hash is filled in even when the read is refused.
  EXPECT_EQ(unapproved.text->text_hash, qvr::platform::sha256_hex(longest));
}

}  // namespace text_resolution_test
}  // namespace qvr::desktop
