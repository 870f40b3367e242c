// Any bytes through the desktop's readers of the local API's answers: the receipts of a write-back
// run, a dataset's editability (as stored and as the desktop reads the manifest answer) and its
// write-back settings, and the change rows sent with a run. Refusals are fine; what must hold is
// that nothing crashes, that a refusal from text points into the text, that whatever text is
// accepted and parses is also accepted as the parsed value with the same result, and that what is
// accepted comes back unchanged from what the writers make of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"

namespace tabrix::fuzz {
namespace {

namespace json = core::json;

// T read from text and from the parsed value under `dialect`; the accepted value written reads back
// equal and writes the same bytes again. Gives what the text read accepted.
template <class T>
std::optional<T> check_answer(std::string_view text, const std::optional<json::Value>& parsed,
                              const json::Dialect& dialect = {}) {
  std::optional<T> from_value;
  if (parsed) {
    if (auto r = json::read_json_value<T>(*parsed, dialect))
      from_value = std::move(*r);
    else
      check(r.error().line == 0);
  }
  auto read = json::read_json_text<T>(text, dialect);
  if (!read) {
    check_placed(text, read.error());
    return std::nullopt;
  }
  // A parse refuses a number beyond a double's range that the text read passes over under an
  // unknown key (it checks a skipped value's syntax only); where the text parses, both agree.
  if (parsed) check(from_value.has_value() && *from_value == *read);
  const std::string written = json::write_json_text(*read);
  auto again = json::read_json_text<T>(written, dialect);
  check(again.has_value() && *again == *read);
  check(json::write_json_text(*again) == written);
  check(json::to_compact(json::write_json_value(*read)) == written);
  return std::move(*read);
}

}  // namespace
}  // namespace tabrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix::fuzz;
  namespace core = tabrix::core;
  const std::string_view text = as_text(data, size);
  std::optional<json::Value> parsed;
  if (auto v = json::parse_value(text)) parsed = std::move(*v);

  check_answer<std::vector<core::WritebackReceipt>>(text, parsed);
  check_answer<core::WritebackReceipt>(text, parsed);
  check_answer<core::WritebackSettings>(text, parsed);
  check_answer<core::ChangeSet>(text, parsed);
  check_answer<core::WritebackProgress>(text, parsed);

  // The desktop's reading differs from the stored one only in what it lets be absent: whatever
  // the stored reader accepts, the desktop reads alike, and what the desktop reads is written in
  // the stored form, which the stored reader takes back.
  const auto stored = check_answer<core::Editability>(text, parsed);
  const auto desktop = check_answer<core::Editability>(text, parsed, json::kDesktopManifestDialect);
  if (stored) check(desktop.has_value() && *desktop == *stored);
  if (desktop) {
    auto back = json::read_json_text<core::Editability>(json::write_json_text(*desktop));
    check(back.has_value() && *back == *desktop);
  }
  return 0;
}
