/*
 * Gives CloudBases its JSON form, binding four members to camel-case names, and decides whether a
 * mode string turns the cloud reports off.
 */
#include "shell/cloud/cloud_bases.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::shell::cloud {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

constexpr json::FieldForm kCloudBasesFields[] = {
    field<&CloudBases::api_base>("apiBase"),
    field<&CloudBases::report_base>("reportBase"),
    field<&CloudBases::report_ws>("reportWs"),
    field<&CloudBases::site_origin>("siteOrigin"),
};
constexpr json::RecordForm kCloudBases{"struct CloudBases", kCloudBasesFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<CloudBases>) { return kCloudBases; }

bool is_cloud_mode_off(std::string_view cloud_mode) noexcept {
  // Trimmed first, then compared whole: " OFF " counts as off, while "offline" does not.
  return core::equal_ignoring_ascii_case(core::trim_white_space(cloud_mode), "off");
}

}  // namespace qvr::shell::cloud
