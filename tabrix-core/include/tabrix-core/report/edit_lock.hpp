#pragma once
// A report's edit lock (the document "lock" in the report's folder): who is editing the report,
// through which connection, and until when. A report is saved under its edit lock, and the periodic
// sweep frees locks that have lapsed.
//
// JSON form, written compact:
//
//   {"holder":{"userId":7,"name":"Ann","connectionId":"c-12","expiresAt":"2024-03-05T14:07:09Z"}}
//   {"holder":null}
//
// "holder" is always written, as null when the lock is free. On reading, an absent "holder" is a
// free lock too ({} reads as free), while every member of the holder is required. Each record also
// reads as the array of its members in declaration order: [null] is a free lock, and [] is refused
// (the holder's element must be there). Unknown keys are skipped, a key given twice is refused, and
// the expiry is read from any offset and held in UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

/// The holder of a report's edit lock.
struct LockDoc {
  std::uint64_t user_id = 0;  ///< the person who holds the lock
  std::string name;           ///< that person's display name
  std::string connection_id;  ///< the connection through which the lock was taken
  UtcDateTime expires_at;     ///< when the lock lapses
  friend bool operator==(const LockDoc&, const LockDoc&) = default;
};

/// A report's edit-lock document.
struct LockBlob {
  std::optional<LockDoc> holder;  ///< nothing: nobody holds the lock
  friend bool operator==(const LockBlob&, const LockBlob&) = default;
};

const json::RecordForm& json_form(std::type_identity<LockDoc>);
const json::RecordForm& json_form(std::type_identity<LockBlob>);

}  // namespace tabrix::core
