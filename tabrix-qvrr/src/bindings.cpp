#include "tabrix-qvrr/bindings.hpp"

namespace tabrix::qvrr {

core::DatasetBinding binding_for_file(const core::DatasetSchema& schema, const ExportPlace&,
                                      const std::optional<core::PortableConnection>&, const core::UtcDateTime&) {
  return schema.binding;
}

ImportBinding binding_for_import(const core::DatasetSchema& file_schema, core::BindingHome, std::uint64_t,
                                 std::uint64_t, std::string_view) {
  return {file_schema.binding, std::nullopt};
}

core::json::Value cell_value_for_field(const core::json::Value& value, bool) { return value; }

}  // namespace tabrix::qvrr
