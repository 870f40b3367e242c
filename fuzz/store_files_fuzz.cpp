// Any bytes as what a file store reads back from its folder, picked by the first byte:
//   - an object path as a listing gives it: accepted, it prints back as the same text and, joined
//     to a root folder, stays inside it (no empty, "." or ".." segment, nothing absolute); refused,
//     the refusal gives the text back. The lenient conversion of any text is a path that parses.
//   - a write-lock file: accepted, its token and "at" come back from the content the writer makes
//     of them; any text that is UTF-8 comes back as the token of a lock the writer writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-store/object_path.hpp"
#include "tabrix-store/write_lock.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
using store::ObjectPath;

// A parsed path's text and segments agree, and the path cannot climb out of the folder it names
// a file in.
void check_path_inside(const ObjectPath& path) {
  const std::string& text = path.as_str();
  check(!text.starts_with('/'));
  std::string joined;
  for (const std::string_view segment : path.segments()) {
    check(ObjectPath::is_valid_segment(segment) && segment != "." && segment != "..");
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  check(joined == text && path.filename() == (path.empty() ? "" : path.segments().back()));

  const std::filesystem::path root = "/store/root";
  const std::filesystem::path file = (root / text).lexically_normal();
  check(file.lexically_relative(root) == (text.empty() ? std::filesystem::path(".") : std::filesystem::path(text)));
}

void check_object_path(std::string_view text) {
  if (auto parsed = ObjectPath::parse(text)) {
    check(parsed->as_str() == text);
    check_path_inside(*parsed);
    // Without "%", a path is its own lenient conversion.
    if (text.find('%') == std::string_view::npos) check(ObjectPath::from_text(text) == *parsed);
  } else {
    check(parsed.error() == text);
  }

  const ObjectPath lenient = ObjectPath::from_text(text);
  auto again = ObjectPath::parse(lenient.as_str());
  check(again.has_value() && *again == lenient);
  check_path_inside(lenient);
  const ObjectPath child = ObjectPath::from_text("u7/docs").child(text);
  auto child_again = ObjectPath::parse(child.as_str());
  check(child_again.has_value() && *child_again == child && child.starts_with(ObjectPath::from_text("u7/docs")));
  check_path_inside(child);
}

void check_lock_file(std::string_view bytes) {
  if (auto content = store::read_write_lock_content(bytes)) {
    if (content->at_ms >= 0) {
      const auto at = static_cast<std::uint64_t>(content->at_ms);
      check(store::read_write_lock_content(store::write_lock_content("m:1:ab", content->token, at)) == content);
    }
  }
  if (core::utf8::is_well_formed(bytes)) {
    auto own = store::read_write_lock_content(store::write_lock_content(bytes, bytes, 1709647629120));
    check(own.has_value() && own->token == bytes && own->at_ms == 1709647629120);
  }
}

using Check = void (*)(std::string_view);
constexpr Check kFiles[] = {check_object_path, check_lock_file};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kFiles[data[0] % std::size(kFiles)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
