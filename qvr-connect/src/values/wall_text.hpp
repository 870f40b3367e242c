#pragma once
// The connector's date and time texts are pieces of the RFC 3339 text that core writes for a UTC
// wall clock, so that years outside 0-9999, leap seconds and fractions are written one way.

#include <string_view>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::connect {

/// The pieces of "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]" for one wall clock, held in place.
class WallText {
 public:
  explicit WallText(const tabrix::core::NaiveDateTime& time) noexcept
      : text_(tabrix::core::UtcDateTime(time)) {}

  /// The date and time with the fewest of 3, 6 or 9 fraction digits that are exact, none for a
  /// whole second.
  [[nodiscard]] std::string_view date_time() const noexcept {
    const std::string_view all = text_.view();
    return all.substr(0, all.size() - 1);  // the zone letter "Z"
  }
  /// "YYYY-MM-DD", with a sign for years outside 0-9999.
  [[nodiscard]] std::string_view date() const noexcept { return date_time().substr(0, time_start() - 1); }
  /// The date and the time up to whole seconds.
  [[nodiscard]] std::string_view date_time_seconds() const noexcept {
    return date_time().substr(0, time_start() + 8);
  }
  /// The time of day with its fraction.
  [[nodiscard]] std::string_view time() const noexcept { return date_time().substr(time_start()); }

 private:
  // The writer gives years 0-9999 as four digits and only the others a sign, so the date's
  // length is searched for only then.
  [[nodiscard]] std::size_t time_start() const noexcept {
    const std::string_view all = text_.view();
    return (all.front() == '+' || all.front() == '-' ? all.find('T') : 10) + 1;
  }

  tabrix::core::Rfc3339Text text_;
};

}  // namespace qvr::connect
