/*
 * Reads the start configuration in one pass: the file's whole text is parsed against a static
 * table of fields, and either failure comes back as text led by the path.
 */
#include "start_config.hpp"

#include <fstream>
#include <iterator>

#include "tabrix-core/json/form.hpp"

namespace qvr::shell::testhost {
namespace {

namespace json = tabrix::core::json;

// `files` is a plain vector, not an optional like the other three, so it carries `defaulted()` to
// be left out too.
constexpr json::FieldForm kStartConfigFields[] = {
    json::field<&StartConfig::page_origin>("pageOrigin"),
    json::field<&StartConfig::cloud>("cloud"),
    json::field<&StartConfig::cloud_mode>("cloudMode"),
    json::field<&StartConfig::files>("files").defaulted(),
};
constexpr json::RecordForm kStartConfig{"struct StartConfig", kStartConfigFields, /*array_form=*/false,
                                        /*deny_unknown=*/true};

}  // namespace

// Stays in the namespace of `StartConfig`, where argument-dependent lookup through
// `std::type_identity<StartConfig>` can find it.
const json::RecordForm& json_form(std::type_identity<StartConfig>) { return kStartConfig; }

std::expected<StartConfig, std::string> read_start_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot be read");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto config = json::read_json_text<StartConfig>(text);
  if (!config) return std::unexpected(path.string() + ": " + config.error().to_string());
  return std::move(*config);
}

}  // namespace qvr::shell::testhost
