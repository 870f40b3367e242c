#pragma once
// The `examples` object of a dataset's description: each field's example texts under its name.
//
// Plain functions of their arguments: nothing is kept, and all are safe to call from any thread.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// `texts` as a JSON array of strings, in order.
[[nodiscard]] core::json::Array texts_array(std::span<const std::string> texts);

/// The `examples` object of a dataset's description: for each (name, field) pair in order, the
/// name mapped to the array of the texts `collect` (the dataset's `collect_field_examples`) gives
/// for the field. A name that comes twice keeps its first place and takes the later array.
template <class Field, class Collect>
[[nodiscard]] core::json::Object examples_object(std::span<const std::pair<std::string, Field>> fields,
                                                 Collect&& collect) {
  core::json::Object examples;
  for (const auto& [name, field] : fields) {
    const std::vector<std::string> texts = collect(field);
    examples.insert(name, core::json::Value(texts_array(texts)));
  }
  return examples;
}

}  // namespace tabrix::api
