#pragma once
// Small texts and requests the desktop shows or sends: the computer named by a refresh claim's
// holder, this computer's time zone, counts with thousands separators, and what a refresh read
// asks the import to do with the rows a dataset already keeps.
//
// None keeps state or touches a file but `local_time_zone_name`, which reads the environment and
// /etc; all are safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/library_records.hpp"

namespace qvr::desktop {

/// What stands for the holder's computer when its claim names none.
inline constexpr std::string_view kAnotherComputer = "Another computer";

/// The computer that holds a claim, from its holder text ("{computer}/{suffix}", as
/// `make_computer_id` writes it): the text before the first "/" (all of it when there is none),
/// untrimmed; "Another computer" when that is empty. "DESK-7/x1" gives "DESK-7".
[[nodiscard]] std::string computer_of_holder(std::string_view holder);

/// This computer's time zone as an IANA name the zone table knows ("Asia/Irkutsk"): the name
/// `platform::system_zone_name` reads, when `core::TimeZone::find` knows it exactly; "UTC" in
/// every other case, so it never fails. Reads `TZ`: not to be called while another thread changes
/// the environment.
[[nodiscard]] std::string local_time_zone_name();

/// `value` in decimal with "," before each group of three digits counted from the right:
/// 0 → "0", 1000 → "1,000", 2^64−1 → "18,446,744,073,709,551,615". How counts are shown to users.
[[nodiscard]] std::string group_thousands(std::uint64_t value);

/// The reload request of a refresh read of the dataset `schema` describes: its `datasetId` with a
/// copy of its binding's reload rule, whatever the rule's kind; the plain replace when
/// `reload_everything` is set (the rule is then not looked at) or the binding keeps no rule. Never
/// only the columns.
[[nodiscard]] tabrix::core::import_target::Existing reload_request_for_read(const tabrix::core::DatasetSchema& schema,
                                                                            bool reload_everything);

}  // namespace qvr::desktop
