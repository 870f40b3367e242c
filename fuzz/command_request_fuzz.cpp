// Any bytes as a request the shell hands in for a recovery save: the first byte says whether the
// body came raw, then header lines "name:value" up to an empty line, then the body. What must
// hold: a header is found by its name in any ASCII letter case and only when its value is header
// text; a sent path decodes to UTF-8; the save refuses with the first rule the request breaks, and
// a save that succeeds gives back the body byte for byte, lists one record of the id, the decoded
// path and the clock's time, and is gone once discarded. A workspace header reads as a number
// exactly when from_chars reads all of it after at most one "+".

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/clock.hpp"
#include "qvr-desktop-core/desktop/command_request.hpp"
#include "qvr-desktop-core/documents/document_add.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "scratch_folder.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tabrix;
using fuzz::check;
using qvr::desktop::CommandRequest;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

CommandRequest request_of(std::string_view data) {
  CommandRequest request;
  request.raw_body = data.empty() || (static_cast<std::uint8_t>(data[0]) & 1) == 0;
  if (!data.empty()) data.remove_prefix(1);
  for (;;) {
    const std::size_t lf = data.find('\n');
    const std::string_view line = data.substr(0, lf);
    if (lf == std::string_view::npos || line.empty()) {
      data.remove_prefix(lf == std::string_view::npos ? 0 : lf + 1);
      break;
    }
    data.remove_prefix(lf + 1);
    const std::size_t colon = line.find(':');
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  request.body = std::string(data);
  return request;
}

// The value the first header of that name holds, when it is header text.
std::optional<std::string> first_text(const CommandRequest& request, std::string_view name) {
  for (const auto& [n, value] : request.headers) {
    if (!same_name(n, name)) continue;
    if (!header_text(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The workspace number as from_chars reads a whole unsigned text after one optional "+".
std::optional<std::uint64_t> workspace_oracle(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CommandRequest request = request_of(fuzz::as_text(data, size));
  const std::optional<std::string> id = first_text(request, qvr::desktop::kRecoveryIdHeader);
  const std::optional<std::string> sent_path = first_text(request, qvr::desktop::kDocumentPathHeader);
  check(qvr::desktop::text_header(request, qvr::desktop::kRecoveryIdHeader) == id);
  check(qvr::desktop::text_header(request, qvr::desktop::kDocumentPathHeader) == sent_path);
  if (const auto workspace = first_text(request, qvr::desktop::kWorkspaceHeader))
    check(qvr::desktop::parse_workspace_number(*workspace) == workspace_oracle(*workspace));
  std::string path;
  if (sent_path) {
    path = qvr::desktop::decoded_path(*sent_path);
    check(core::utf8::is_well_formed(path));
    if (sent_path->find('%') == std::string::npos) check(path == *sent_path);
  }

  const fs::path data_folder = fuzz::scratch().fresh() / "data";
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  clock->advance(std::chrono::hours(24 * 365 * 55) + std::chrono::milliseconds(size));
  auto state = qvr::desktop::DesktopState::open({data_folder, "http://app.localhost", nullptr, clock});
  const auto saved = qvr::desktop::recovery_save(*state, request);
  const char* refusal = !id                                ? "missing x-qvr-id"
                        : !request.raw_body                  ? "send the file as bytes"
                        : !qvr::desktop::is_recovery_id(*id) ? "bad recovery id"
                                                             : nullptr;
  if (refusal != nullptr) {
    check(!saved && saved.error().code == "badRequest" && saved.error().message == refusal);
    return 0;
  }
  check(saved.has_value());

  check(qvr::desktop::recovery_read(*state, *id) == request.body);
  const auto listed = qvr::desktop::recovery_list(*state);
  check(listed.size() == 1 && listed[0].id == *id && listed[0].path == path);
  check(listed[0].saved_at == core::UtcDateTime::from_sys_time(
                                  std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now())));
  check(qvr::desktop::recovery_discard(*state, *id).has_value());
  check(qvr::desktop::recovery_list(*state).empty());
  const auto gone = qvr::desktop::recovery_read(*state, *id);
  check(!gone && gone.error().code == "io");
  check(fs::is_empty(qvr::desktop::recovery_folder(*state)));
  return 0;
}
