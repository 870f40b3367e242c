#include "json/word_bytes.hpp"

#include <string>
#include <vector>

#include "tabrix-core/json/value_source.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core::json {

// The word goes through the one word reader, as a text value, so that matching and the refusal's
// words are those of every other word read.
std::expected<std::size_t, Error> match_word_bytes(std::span<const std::string_view> words, std::string_view bytes,
                                                   const Dialect& dialect) {
  EnumForm form;
  form.words = words;
  form.set = [](void* out, std::size_t i) { *static_cast<std::size_t*>(out) = i; };
  const Value word(utf8::replace_malformed(bytes));
  ValueSource source(word, Source::Kind::Value, dialect);
  std::size_t index = 0;
  if (auto r = read_form(source, &index, form); !r) return std::unexpected(std::move(r.error()));
  return index;
}

std::expected<std::size_t, Error> match_tag_bytes(const UnionForm& form, std::string_view bytes,
                                                  const Dialect& dialect) {
  std::vector<std::string_view> tags;
  tags.reserve(form.variants.size());
  for (const VariantForm& v : form.variants) tags.push_back(v.tag);
  return match_word_bytes(tags, bytes, dialect);
}

}  // namespace tabrix::core::json
