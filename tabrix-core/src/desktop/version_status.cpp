/*
 * Gives the JSON form of the version status and compares two dotted version texts number by
 * number. is_older_version walks both texts in step through VersionParts, which goes on giving
 * zeros once its text has run out.
 */
#include "tabrix-core/desktop/version_status.hpp"

#include <charconv>
#include <cstdint>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kVersionStatusFields[] = {
    field<&VersionStatus::version>("version"),
    field<&VersionStatus::minimum>("minimum"),
    field<&VersionStatus::update_required>("updateRequired"),
};
constexpr RecordForm kVersionStatus{"struct VersionStatus", kVersionStatusFields};

// The numbers of a version one by one, then zeros for ever.
class VersionParts {
 public:
  // Anything from the first '-' or '+' on is cut off, so "2.1.0-beta" compares equal to "2.1.0".
  explicit VersionParts(std::string_view text) : rest_(text.substr(0, text.find_first_of("-+"))) {}

  [[nodiscard]] bool done() const noexcept { return finished_; }

  std::uint64_t next() noexcept {
    if (finished_) return 0;
    const std::size_t dot = rest_.find('.');
    const std::string_view part = trim_white_space(rest_.substr(0, dot));
    // The last part sets the flag as it is taken, so even an empty text yields one part, counted
    // as 0.
    if (dot == std::string_view::npos) finished_ = true;
    else rest_.remove_prefix(dot + 1);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // A sign, a part past 64 bits or one with other characters counts as 0.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || part.front() == '-') return 0;
    return number;
  }

 private:
  std::string_view rest_;
  bool finished_ = false;
};


}  // namespace

const json::RecordForm& json_form(std::type_identity<VersionStatus>) { return kVersionStatus; }

// Strictly older: "1.2" against "1.2.1" compares 1 with 1, 2 with 2, then 0 with 1 and gives true,
// while "1.2" against "1.2.0" gives false.
bool is_older_version(std::string_view a, std::string_view b) noexcept {
  VersionParts left(a);
  VersionParts right(b);
  while (!left.done() || !right.done()) {
    const std::uint64_t x = left.next();
    const std::uint64_t y = right.next();
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace tabrix::core
