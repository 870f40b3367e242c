#pragma once
// Calendar dates of date texts, for conditions and bounds that compare whole days.

#include <optional>
#include <string>
#include <string_view>

namespace tabrix::engine {

/// The "YYYY-MM-DD" date of `text` read as the formula language reads date texts
/// (`formula::to_date_text`); nothing for no text, the empty text or a text that is no date. Pure;
/// safe from any thread.
[[nodiscard]] std::optional<std::string> date_part_text(std::optional<std::string_view> text);

}  // namespace tabrix::engine
