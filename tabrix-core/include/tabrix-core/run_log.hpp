#pragma once
// The stored record of one run: a refresh, a read, a delivery or an edit, with its source, when it
// started and how it ended. Each is written once, filed under the month it started in.
//
// Members are declared in the order of the stored document; members that no operation of the
// core library reads join them with the document's stored form.

#include <string>

#include "tabrix-core/rfc3339.hpp"

namespace tabrix::core {

struct RunLog {
  std::string source;  ///< the run's source, as the writer of the run log names it
  UtcDateTime started_at;
  std::string message;
  friend bool operator==(const RunLog&, const RunLog&) = default;
};

}  // namespace tabrix::core
