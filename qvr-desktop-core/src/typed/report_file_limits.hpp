#pragma once
// How large a report file the desktop takes in: the file the window opens, the bytes it saves.
// The file's own bound is the largest body the Report API's import takes, so that whatever a
// library can import the desktop opens too; a member's bound is the largest member the window's
// own reader takes. Past either the file is refused as too large, before a byte of it is inflated,
// however well it compresses.

#include <cstddef>
#include <optional>
#include <string_view>

#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-qvrr/zip_reader.hpp"

namespace qvr::desktop {

/// The most bytes of a report file on disk: 256 MiB.
inline constexpr std::size_t kReportFileMaxBytes = std::size_t{256} << 20;
/// The most a member unpacks to (256 MiB), and all members together (1 GiB).
inline constexpr tabrix::qvrr::ZipLimits kReportFileLimits{.member_bytes = std::uint64_t{256} << 20,
                                                           .total_bytes = std::uint64_t{1} << 30};

/// "tooLarge" "this report file is larger than the 256 MiB this app opens".
[[nodiscard]] qvr::connect::CmdError report_file_too_large();

/// The refusal of the package `bytes` whose members declare more than `kReportFileLimits` allow:
/// "tooLarge" "this report file is too large: {member}: unpacks to {n} bytes, more than the 256 MiB
/// this app reads of one member" (or "... the 1 GiB this app reads of one file"). None when they
/// fit, and none for bytes that do not open as a package (the reader then says why). Reads the
/// central directory alone.
[[nodiscard]] std::optional<qvr::connect::CmdError> report_members_too_large(std::string_view bytes);

}  // namespace qvr::desktop
