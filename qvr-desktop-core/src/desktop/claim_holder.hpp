#pragma once
// The computer a refresh claim's holder names, as the desktop shows it. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace qvr::desktop {

/// What stands for the holder's computer when its claim names none.
inline constexpr std::string_view kAnotherComputer = "Another computer";

/// The computer that holds a claim, from its holder text ("{computer}/{suffix}", as
/// `make_computer_id` writes it): the text before the first "/" (all of it when there is none),
/// untrimmed; "Another computer" when that is empty. "DESK-7/x1" gives "DESK-7".
[[nodiscard]] std::string computer_of_holder(std::string_view holder);

}  // namespace qvr::desktop
