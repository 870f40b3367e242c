/*
 * Prepares the connection a report file carries for storing in a library, and decides whether two
 * connections reach the same server. Settings first lose their certificate exceptions, connection
 * string passwords and driver paths, with flags recording what was lost. The record is then built
 * from what remains without a credential, and the notes turn the flags into sentences for the
 * user. The server comparison puts both ODBC sides through that same stripping.
 */
#include "tabrix-qvrr/carried_connection.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tabrix-core/text/text.hpp"

namespace tabrix::qvrr {
namespace {

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && core::equal_ignoring_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

// unixODBC loads a Driver value that is not a configured driver's name as a shared library, so a
// value that names a file is code chosen by whoever wrote the connection string.
bool is_library_path(std::string_view value) noexcept {
  value = trim_blanks(value);
  // The size test guards front and back, since a value of blanks alone is empty by now. One pair
  // of braces is removed so that {libx.so} is still seen to end in .so.
  if (value.size() >= 2 && value.front() == '{' && value.back() == '}') value = value.substr(1, value.size() - 2);
  // A separator anywhere counts, and ".so." catches versioned names such as libx.so.2, which no
  // suffix test would match.
  return value.find_first_of("/\\") != std::string_view::npos || ends_with_ignoring_case(value, ".so") ||
         value.find(".so.") != std::string_view::npos || ends_with_ignoring_case(value, ".dll") ||
         ends_with_ignoring_case(value, ".dylib");
}

// `text`, an ODBC connection string, without its Driver attributes whose value names a library
// file (each dropped with its ";"). Braced values may hold ";" and "}}".
std::string without_driver_paths(std::string_view text) {
  std::string out;
  for (const core::ConnectionStringAttribute& a : core::connection_string_attributes(text))
    if (!(core::equal_ignoring_ascii_case(a.key, "driver") && is_library_path(a.value()))) out.append(a.text);
  return out;
}

// 0 stands for the source type's standard port; ODBC fills in none.
std::uint16_t effective_port(const core::ConnectionSpec& settings) noexcept {
  if (settings.port != 0) return settings.port;
  switch (settings.source_type) {
    case core::SourceType::SqlServer: return 1433;
    case core::SourceType::PostgreSql: return 5432;
    case core::SourceType::MySql: return 3306;
    case core::SourceType::Oracle: return 1521;
    case core::SourceType::Odbc: return 0;
  }
  return 0;
}

}  // namespace

bool same_connection_server(const core::ConnectionSpec& stored, const core::ConnectionSpec& file) {
  // Ports compare after defaults are filled in, so a PostgreSQL port of 0 equals 5432. Host
  // ignores ASCII case while database and instance do not, and a missing instance equals an empty
  // one.
  if (stored.source_type != file.source_type || !core::equal_ignoring_ascii_case(stored.host, file.host) ||
      effective_port(stored) != effective_port(file) || stored.database != file.database ||
      stored.instance.value_or("") != file.instance.value_or(""))
    return false;
  if (file.source_type != core::SourceType::Odbc) return true;
  // Both sides are copies stripped alike, so a differing password or driver path alone does not
  // make them different servers.
  return checked_carried_settings(stored).record.settings.odbc == checked_carried_settings(file).record.settings.odbc;
}

CarriedConnection checked_carried_settings(core::ConnectionSpec settings) {
  CarriedConnection out;
  core::TlsSettings& tls = settings.tls;
  // Must be read before the three settings are cleared below.
  out.lost_certificate_trust = tls.trust_server_certificate || tls.pinned_thumbprint || tls.pinned_pem;
  tls.trust_server_certificate = false;
  tls.pinned_thumbprint.reset();
  tls.pinned_pem.reset();
  if (std::optional<std::string>& text = settings.odbc.connection_string) {
    std::string kept = without_driver_paths(core::drop_connection_string_passwords(*text));
    // Compared without the password removal, so a dropped password alone does not set this flag.
    out.lost_driver_path = without_driver_paths(*text) != *text;
    *text = std::move(kept);
  }
  // Moved last, because tls and text refer into settings.
  out.record.settings = std::move(settings);
  return out;
}

CarriedConnection carried_connection_record(std::string_view connection_id, const core::PortableConnection& carried,
                                            std::uint64_t tenant) {
  CarriedConnection checked = checked_carried_settings(carried.settings);
  core::PortableConnection portable{std::string(connection_id), carried.name, std::move(checked.record.settings)};
  if (core::is_blank(portable.name)) portable.name = portable.connection_id;
  // Replaces only the record; the lost flags set by the check stay for the notes.
  checked.record =
      core::merge_dataset_settings(portable, core::LibraryOwner{tenant}, core::Credential(core::NoCredential{}));
  return checked;
}

std::vector<std::string> carried_connection_notes(const CarriedConnection& connection, std::string_view dataset) {
  // Taken from the record, so a caller storing under another id must set it there first.
  const std::string& id = connection.record.connection_id;
  std::vector<std::string> notes{
      fmt::format("{}: its connection {} came with the file and was added without a password", dataset, id)};
  if (connection.lost_certificate_trust)
    notes.push_back(fmt::format("{}: its connection {} was added with the server's certificate checked", dataset, id));
  if (connection.lost_driver_path)
    notes.push_back(fmt::format("{}: its connection {} was added without its ODBC driver path", dataset, id));
  return notes;
}

}  // namespace tabrix::qvrr
