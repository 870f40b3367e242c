#pragma once
// The lease document ("lease" in a dataset's folder) by which one writer at a time holds a
// dataset: who holds it and until when. The holder renews it before it lapses; once lapsed,
// another writer may take it.
//
// JSON form: {"holder":"5f0c…","expiresAt":"2024-03-05T14:07:09Z"}, both keys required, the time
// RFC 3339 in UTC with "Z" (read from any offset). Unknown keys are skipped, a key given twice is
// refused, and the array ["5f0c…","2024-03-05T14:07:09Z"] is read too.

#include <string>
#include <type_traits>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct LeaseDoc {
  std::string holder;      ///< a random id naming the lease's holder
  UtcDateTime expires_at;  ///< when the lease lapses unless renewed
  friend bool operator==(const LeaseDoc&, const LeaseDoc&) = default;
};

const json::RecordForm& json_form(std::type_identity<LeaseDoc>);

}  // namespace tabrix::core
