// Any bytes as a SQL Server procedure's definition: the scan never fails, names only parameters
// ("@" and at least one more byte, lower-cased, never more than the text has "@"), and what a line
// comment before the definition holds changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "drivers/sqlserver/sqlserver_definition_scan.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> defaulted = qvr::connect::scan_procedure_defaults(text);
  check(defaulted.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '@')));
  for (const std::string& name : defaulted) {
    check(name.size() >= 2 && name.front() == '@');
    check(tabrix::core::lower_case(name) == name);
  }
  const std::string commented = "-- CREATE PROCEDURE q @hidden int = 1 AS\n" + std::string(text);
  check(qvr::connect::scan_procedure_defaults(commented) == defaulted);
  return 0;
}
