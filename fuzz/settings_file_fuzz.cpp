// Any bytes as the desktop's settings file. The file is the user's and any program may have
// written it, so what must hold: nothing crashes; a refusal (which makes the desktop start from
// the defaults) points into the text; and a document that reads is written in a form that reads
// back to the same document and writes the same bytes again, so that a save never turns a working
// file into one the next start refuses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "tabrix-core/json/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tabrix::core::json;
  using qvr::desktop::Settings;
  using tabrix::fuzz::check;
  const std::string_view text = tabrix::fuzz::as_text(data, size);
  auto read = json::read_json_text<Settings>(text);
  if (!read) {
    tabrix::fuzz::check_placed(text, read.error());
    return 0;
  }
  const std::string written = qvr::desktop::settings_text(*read);
  auto again = json::read_json_text<Settings>(written);
  check(again.has_value() && *again == *read);
  check(qvr::desktop::settings_text(*again) == written);
  return 0;
}
