// What the commit route's access decision reads of each operation.
#include "commits/operation_flags.hpp"

#include <gtest/gtest.h>

namespace tabrix::engine {
namespace operation_flags_test {
namespace {

// Each input pairs with the flag pair at the same position in the answer. The first flag follows
// `delete_record`; the second is set when an operation has neither a record id nor a key. Record
// id 0 counts as named, because the presence of the optional decides and not its value:
// `operation(0, false, true)` gives {true, false}, while the same deletion without an id gives
// {true, true}. No operations give no flags.
TEST(CommitOperationFlags, AnOperationNamesARowByRecordIdOrKeyWhateverItDeletes) {
  auto operation = [](std::optional<std::uint64_t> record, bool keyed, bool deletes) {
    core::Operation op;
    op.operation_id = "op";
    op.record_id = record;
    if (keyed) op.key = core::json::Object{};  // an empty key still names a row
    op.delete_record = deletes;
    return op;
  };
  const std::vector<core::Operation> request = {
      operation(7, false, false), operation(std::nullopt, true, true), operation(std::nullopt, false, false),
      operation(std::nullopt, false, true), operation(0, false, true), operation(3, true, false),
  };
  EXPECT_EQ(commit_operation_flags(request), (std::vector<OperationFlags>{
                                                 {false, false},
                                                 {true, false},
                                                 {false, true},
                                                 {true, true},
                                                 {true, false},
                                                 {false, false},
                                             }));
  EXPECT_TRUE(commit_operation_flags({}).empty());
}

}  // namespace
}  // namespace operation_flags_test
}  // namespace tabrix::engine
