/*
 * Cuts a text's normalised date form to its first ten characters, the day, so a time of day after
 * them is dropped.
 */
#include "views/date_part_text.hpp"

#include <algorithm>

#include "tabrix-formula/value.hpp"

namespace tabrix::engine {

std::optional<std::string> date_part_text(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  auto date = formula::to_date_text(*text);
  if (!date) return std::nullopt;
  date->resize(std::min<std::size_t>(date->size(), 10));
  return date;
}

}  // namespace tabrix::engine
