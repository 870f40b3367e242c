#pragma once
// The library's record of a database connection that a report file carries: the one builder that
// every path taking a file's connection into a library goes through, so that a file can never make
// a connection that signs in unattended, trusts any certificate or loads a driver library of the
// file's choosing.
//
// Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace tabrix::qvrr {

/// A carried connection as the library may store it, and what was taken away from it.
struct CarriedConnection {
  core::Connection record;
  bool lost_certificate_trust = false;  ///< a trust-any-certificate flag or a pin was dropped
  bool lost_driver_path = false;        ///< an ODBC Driver attribute naming a library file was dropped
  friend bool operator==(const CarriedConnection&, const CarriedConnection&) = default;
};

/// `settings` as the library stores a file's: the server's certificate checked (trust-any and
/// pins reset), and an ODBC connection string without its passwords and without a Driver whose
/// value names a library file. The flags say what was taken away.
[[nodiscard]] CarriedConnection checked_carried_settings(core::ConnectionSpec settings);

/// Whether a stored connection reads from the server a file's connection names: the same source
/// type, host (ASCII case ignored), port (0 standing for the type's standard one), database and
/// instance; for ODBC also the same data source as the library would store it.
[[nodiscard]] bool same_connection_server(const core::ConnectionSpec& stored, const core::ConnectionSpec& file);

/// The record of `carried` for `tenant`'s library under `connection_id`: its settings checked as
/// above, its name (the id when blank), owner the library of `tenant` and credential "none". It
/// builds only; the id is not checked.
[[nodiscard]] CarriedConnection carried_connection_record(std::string_view connection_id,
                                                          const core::PortableConnection& carried,
                                                          std::uint64_t tenant);

/// The notes that tell the user, for dataset `dataset`, that the connection `connection.record`
/// came with the file and how it was stored: always that it was added without a password, then one
/// note for each flag set.
[[nodiscard]] std::vector<std::string> carried_connection_notes(const CarriedConnection& connection,
                                                                std::string_view dataset);

}  // namespace tabrix::qvrr
