/*
 * Produces the text of free JSON values, either one indented document or one compact line per
 * value, by handing each to the core writers.
 */
#include "member_text.hpp"

#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::qvrr {

std::string to_pretty_json(const core::json::Value& value) { return core::json::to_pretty(value); }

std::string json_lines_text(std::span<const core::json::Value> values) {
  std::string out;
  for (const core::json::Value& v : values) core::json::append_json_line(out, v);
  return out;
}

}  // namespace tabrix::qvrr
