/*
 * Lists the files that may hold the system's root certificates, without opening them.
 * system_root_places takes each location from the environment or else from OpenSSL's built-in
 * default, and records which it was. system_root_files turns those places into paths: a place that
 * was named is kept even when it does not exist, while a missing default is dropped quietly.
 */
#include "platform/system_roots.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <system_error>

#include "platform/tls_offer.hpp"

namespace qvr::platform {

SystemRootPlaces system_root_places(const EnvironmentLookup& environment) {
  install_openssl();
  SystemRootPlaces places;
  const std::optional<std::string> file = environment(X509_get_default_cert_file_env());
  places.file_named = file.has_value();
  places.file = file ? *file : X509_get_default_cert_file();
  const std::optional<std::string> folders = environment(X509_get_default_cert_dir_env());
  places.folders_named = folders.has_value();
  const std::string list = folders ? *folders : X509_get_default_cert_dir();
  // For "/a::/b" (size 6) the pieces are [0,2), an empty one at 3 that is dropped, and [4,6);
  // start then becomes 7 and ends the loop.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) places.folders.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return places;
}

bool is_hashed_certificate_name(std::string_view name) {
  // The length check makes name[8] readable and leaves a digit to test after the dot, since all_of
  // over nothing is true.
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

SystemRootFiles system_root_files(const SystemRootPlaces& places) {
  SystemRootFiles found;
  std::error_code missing;
  if (places.file_named || std::filesystem::exists(places.file, missing)) found.files.push_back(places.file);
  for (const auto& folder : places.folders) {
    std::error_code error;
    if (!places.folders_named && !std::filesystem::is_directory(folder, error)) continue;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (is_hashed_certificate_name(entry.path().filename().string())) entries.push_back(entry.path());
    }
    // A folder that cannot be opened gives an end iterator, so the loop adds nothing and the
    // reason is kept here.
    if (error) found.errors.push_back(folder.string() + ": " + error.message());
    // Directory order is unspecified; sorting makes the result repeatable within a folder.
    std::sort(entries.begin(), entries.end());
    found.files.insert(found.files.end(), entries.begin(), entries.end());
  }
  return found;
}

}  // namespace qvr::platform
