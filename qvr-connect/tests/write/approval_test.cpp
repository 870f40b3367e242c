/*
 * Pins what the write approval code gives for a step: the fingerprint an approval is tied to, and
 * the error shown when a step's bindings are refused. A helper builds one complete step with a
 * text target, the fingerprint test hashes its hand-written canonical JSON and then changes one
 * part at a time, and the error test runs a table of codes. The tests share no state.
 */
#include "qvr-connect/write/approval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"

namespace qvr::connect {
namespace approval_test {

using qvr::platform::sha256_hex;

namespace core = tabrix::core;

WriteStep approval_text_step(std::string text) {
  WriteStep step;
  step.name = "save";
  step.operation = core::WriteOperation::Insert;
  step.keys = {"id"};
  core::Binding binding;
  binding.parameter = "@amount";
  binding.source = core::BindingValueSource::New;
  binding.field = "amount";
  step.bindings = {binding};
  core::TextParameter parameter;
  parameter.name = "amount";
  parameter.type = core::ValueType::Decimal;
  // The hash is the fixed text ab whatever the SQL is, so two steps built from different SQL
  // differ only in the statement member.
  step.target = WriteStepText{.text = std::move(text), .text_hash = "ab", .parameters = {parameter}, .query_text_id = 7};
  return step;
}

// The fingerprint covers the resolved text target (text, hash, id and parameters), not only the
// action's own members, so editing the stored text needs a new approval. The step's name is no
// part of it.
TEST(WriteActionFingerprint, HashesTheCanonicalTextOfTheResolvedStep) {
  // Object members stand in sorted order at every level. The last piece needs the raw string
  // delimiter j because its SQL ends in a parenthesis followed by a quote, which would close a
  // plain raw string.
  const std::string canonical =
      R"({"bindings":[{"field":"amount","parameter":"@amount","source":"new"}],"keys":["id"],"operation":"insert",)"
      R"("target":{"kind":"text","object":null,"parameters":[{"list":false,"name":"amount","type":"decimal"}],)"
      R"j("queryTextId":7,"statement":"INSERT INTO t VALUES (@amount)","textHash":"ab"}})j";
  WriteStep step = approval_text_step("INSERT INTO t VALUES (@amount)");
  EXPECT_EQ(write_action_fingerprint(step), sha256_hex(canonical));
  const std::string approved = write_action_fingerprint(step);
  step.name = "renamed";
  EXPECT_EQ(write_action_fingerprint(step), approved);
  EXPECT_NE(write_action_fingerprint(approval_text_step("INSERT INTO t VALUES (@amount);")), approved);
  step.target = WriteStepTable{"t"};
  EXPECT_NE(write_action_fingerprint(step), approved);
}

TEST(WriteStepError, MessageAndKindByCode) {
  struct Row {
    BindingError error;
    // Counts from zero, while the message counts from one: index 9 gives Step 10.
    std::size_t index;
    ConnectorErrorKind kind;
    std::string_view message;
  };
  const std::vector<Row> rows = {
      {{"An update needs at least one key column.", BindingErrorCode::noKey},
       2,
       ConnectorErrorKind::invalidInput,
       "Step 3: An update needs at least one key column. (noKey)"},
      {{"A binding names a parameter the text does not declare.", BindingErrorCode::unknownParameter},
       0,
       ConnectorErrorKind::shapeChanged,
       "Step 1: A binding names a parameter the text does not declare. (unknownParameter)"},
      {{"m", BindingErrorCode::missingParameter}, 9, ConnectorErrorKind::invalidInput, "Step 10: m (missingParameter)"},
  };
  for (const Row& row : rows) {
    const ConnectorError error = write_step_error(row.error, row.index);
    EXPECT_EQ(error.kind, row.kind) << row.message;
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.code, std::nullopt);
  }
}

}  // namespace approval_test
}  // namespace qvr::connect
