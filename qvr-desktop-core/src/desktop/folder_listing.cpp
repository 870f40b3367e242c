#include "desktop/folder_listing.hpp"

namespace qvr::desktop {

bool file_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b) {
  // std::string compares its chars as unsigned bytes, which is the ordinal order wanted here.
  return a.path().filename().native() < b.path().filename().native();
}

}  // namespace qvr::desktop
