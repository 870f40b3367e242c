#pragma once
// Words given as raw bytes: a tag or word that a reader of outside content holds as bytes rather
// than as text. Matched as exactly as words given as text (case included); a refusal shows bytes
// that are not UTF-8 with each malformed sequence as U+FFFD, since a message is text.
//
// Pure; safe from any thread.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core::json {

/// The index of `bytes` among `words`, or the unknown-word refusal ("unknown variant `X`,
/// expected …", the accepted words as `dialect` lists them). No position: the bytes stand alone.
[[nodiscard]] std::expected<std::size_t, Error> match_word_bytes(std::span<const std::string_view> words,
                                                                 std::string_view bytes, const Dialect& dialect = {});

/// The tag index of a union's variant named by `bytes`, refused as `match_word_bytes` refuses.
[[nodiscard]] std::expected<std::size_t, Error> match_tag_bytes(const UnionForm& form, std::string_view bytes,
                                                                const Dialect& dialect = {});

/// The word of E's word set named by `bytes`.
template <class E>
  requires std::is_enum_v<E>
[[nodiscard]] std::expected<E, Error> read_word_bytes(std::string_view bytes, const Dialect& dialect = {}) {
  auto index = match_word_bytes(json_form(std::type_identity<E>{}).words, bytes, dialect);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace tabrix::core::json
