#pragma once
// Bindings and schemas that the tests of setting a binding share across the engine and the API:
// a gateway query source, an incremental rule over a date window, and a dataset with one text
// and one date field.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace tabrix::engine::test {

/// A query source reached through gateway data source `data_source`, under query key "k".
inline core::BindingSource gateway_source(std::uint64_t data_source, bool allow_public = false,
                                          std::optional<std::string> zone = std::nullopt) {
  core::QuerySource q;
  q.connection = core::GatewayConnection{data_source, allow_public};
  q.query_key = "k";
  q.query.time_zone = std::move(zone);
  return q;
}

/// An incremental rule whose window over `field` starts today and, with `drop_days`, drops rows
/// older than that many days.
inline core::IncrementalRule window_rule(std::string field, std::optional<std::uint32_t> drop_days = std::nullopt) {
  core::IncrementalRule rule;
  core::InputValue from;
  from.kind = core::ValueKind::Relative;
  from.token = core::RelativeToken::Today;
  rule.window = core::ReloadWindow{std::move(field), from, std::nullopt, std::nullopt, std::nullopt};
  if (drop_days) rule.window->drop_older_than = core::Span{*drop_days, core::SpanUnit::Days};
  return rule;
}

/// Dataset `dataset` "Sales" with the text field 1 "Region" and the date field 2 "Day", no filters
/// yet, bound by `binding`.
inline core::DatasetSchema sales_by_day(std::uint64_t dataset, core::DatasetBinding binding) {
  core::DatasetSchema s;
  s.dataset_id = dataset;
  s.name = "Sales";
  s.fields = {{1, "Region", core::FieldType::Text}, {2, "Day", core::FieldType::Date}};
  s.next_field_id = 3;
  s.next_filter_id = 1;
  s.binding = std::move(binding);
  return s;
}

}  // namespace tabrix::engine::test
