// Any bytes as the request body of one body type, picked by the first byte, read with the request
// bodies' settings. A refusal must be placed in the bytes, at a line and column that exist; an
// accepted body must come back equal from the text its writer makes of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

template <class T>
void check_body(std::string_view bytes) {
  auto read = core::json::read_json_text<T>(bytes, core::json::kRequestBodyDialect);
  if (!read) {
    fuzz::check_placed(bytes, read.error());
    return;
  }
  auto again = core::json::read_json_text<T>(core::json::write_json_text(*read), core::json::kRequestBodyDialect);
  check(again.has_value() && *again == *read);
}

using Check = void (*)(std::string_view);
constexpr Check kBodies[] = {
    check_body<core::DatasetInput>,
    check_body<core::RowsPolicyInput>,
    check_body<core::Display>,
    check_body<core::AskSettings>,
    check_body<core::ConnectionInput>,
    check_body<core::DatasetBinding>,
    check_body<std::vector<core::Column>>,
    check_body<core::WritebackSettings>,
    check_body<core::WriteAction>,
    check_body<core::ChangeSet>,
    check_body<std::vector<core::WritebackAuditEntry>>,
    check_body<core::SessionRequest>,
    check_body<core::WritebackDelegation>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kBodies[data[0] % std::size(kBodies)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
