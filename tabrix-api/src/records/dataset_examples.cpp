/*
 * Turns a span of strings into a JSON array of equal length; no texts give an empty array.
 */
#include "records/dataset_examples.hpp"

namespace tabrix::api {

core::json::Array texts_array(std::span<const std::string> texts) {
  core::json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace tabrix::api
