#pragma once
// The codec of an answer member that counts only when it reads as its type: any other JSON value
// there reads as none instead of refusing the whole answer, so that one member the reader cannot
// take leaves the others as they are.

#include <expected>
#include <optional>
#include <utility>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core::api_answer_codec {

template <class T>
std::expected<void, json::Error> read_or_none(json::Source& s, std::optional<T>& out) {
  out.reset();
  json::Value value;
  if (auto taken = json::read_json(s, value); !taken) return taken;
  if (auto typed = json::read_json_value<T>(value, s.dialect())) out.emplace(std::move(*typed));
  return {};
}

template <class T>
void write_or_none(json::Sink& k, const std::optional<T>& in) {
  json::write_json(k, in);
}

/// `field<P>(key)` of an optional member read by `read_or_none` and left out when none.
template <auto P>
constexpr auto or_none_field(std::string_view key) {
  using M = typename json::detail::MemberOf<P>::Type;
  using T = typename M::value_type;
  return json::field<P>(key).template codec<read_or_none<T>, write_or_none<T>>().skip_if_empty();
}

}  // namespace tabrix::core::api_answer_codec
