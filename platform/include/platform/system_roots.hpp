#pragma once
// Where the system's trust anchors lie, for every TLS client that reads them itself (the database
// drivers hand them to their own TLS layers), by the one rule OpenSSL documents for its default
// verify paths: SSL_CERT_FILE names the file in place of the built-in one and SSL_CERT_DIR the
// folders (separated by ":") in place of the built-in folder, each on its own, so that naming one
// keeps the other's default.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/xdg_folders.hpp"

namespace qvr::platform {

struct SystemRootPlaces {
  std::filesystem::path file;
  std::vector<std::filesystem::path> folders;
  bool file_named = false;     ///< by SSL_CERT_FILE, not the built-in default
  bool folders_named = false;  ///< by SSL_CERT_DIR
};

[[nodiscard]] SystemRootPlaces system_root_places(const EnvironmentLookup& environment);

/// The certificate files of `places` in the order OpenSSL consults them: the file (left out when it
/// is the default and missing), then each folder's certificates under the names OpenSSL looks them
/// up by (8 lowercase hexadecimal digits, ".", a number), sorted; other links in a folder repeat
/// them. A named folder that cannot be listed is an error; a missing default folder is none.
struct SystemRootFiles {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> errors;
};

[[nodiscard]] SystemRootFiles system_root_files(const SystemRootPlaces& places);

[[nodiscard]] bool is_hashed_certificate_name(std::string_view name);

}  // namespace qvr::platform
