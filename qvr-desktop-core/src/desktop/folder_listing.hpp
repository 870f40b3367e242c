#pragma once
// The order in which the desktop lists a folder's entries. Pure; safe from any thread.

#include <filesystem>

namespace qvr::desktop {

/// The order of a folder listing: file names compared byte by byte (upper-case ASCII before
/// lower case, no locale), a name that begins another first. A strict weak order; sorting with
/// `std::stable_sort` keeps entries of equal names as listed.
[[nodiscard]] bool file_name_less(const std::filesystem::directory_entry& a,
                                  const std::filesystem::directory_entry& b);

}  // namespace qvr::desktop
