/*
 * Computes a 64-bit hash of a row filter from its content alone, with no pointers or machine byte
 * order involved. The add overloads build on one another: filters are split into texts and counts,
 * these into bytes, and bytes() mixes them into the shared state. Since each byte changes that
 * state in turn, the order of the calls is part of the result.
 */
#include "tabrix-core/dataset/row_filter_hash.hpp"

#include <variant>

namespace tabrix::core {

void StableHash::bytes(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    state_ ^= p[i];
    state_ *= 0x100000001b3ULL;
  }
}

StableHash& StableHash::add(std::uint64_t value) noexcept {
  unsigned char le[8];
  // Lowest byte first on any machine: 0x0102 is fed as 02, 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
  bytes(le, sizeof le);
  return *this;
}

StableHash& StableHash::add(std::string_view text) noexcept {
  // The length goes in before the bytes, so that the texts "ab", "c" and "a", "bc" feed different
  // bytes.
  add(static_cast<std::uint64_t>(text.size()));
  bytes(text.data(), text.size());
  return *this;
}

StableHash& StableHash::add(std::span<const std::string> texts) noexcept {
  add(static_cast<std::uint64_t>(texts.size()));
  for (const std::string& text : texts) add(std::string_view(text));
  return *this;
}

StableHash& StableHash::add(const RowFilter& filter) noexcept {
  const auto& variant = static_cast<const RowFilter::variant&>(filter);
  // The index tells the alternatives apart, and AllRows and NoRows add nothing else. Reordering
  // the variant's alternatives would therefore change the hashes.
  add(static_cast<std::uint64_t>(variant.index()));
  if (const auto* any = std::get_if<ValueRules>(&variant)) {
    add(static_cast<std::uint64_t>(any->rules.size()));
    for (const ValueRule& rule : any->rules) {
      add(static_cast<std::uint64_t>(rule.size()));
      for (const auto& [name, allowed] : rule) add(std::string_view(name)).add(std::span<const std::string>(allowed));
    }
  } else if (const auto* keys = std::get_if<KeySet>(&variant)) {
    add(std::span<const std::string>(keys->key_fields));
    add(static_cast<std::uint64_t>(keys->keys.size()));
    for (const std::string& key : keys->keys) add(std::string_view(key));
  } else if (const auto* all = std::get_if<AllOf>(&variant)) {
    add(static_cast<std::uint64_t>(all->filters.size()));
    for (const RowFilter& child : all->filters) add(child);
  }
  return *this;
}

std::uint64_t row_filter_hash(const RowFilter& filter) noexcept { return StableHash().add(filter).value(); }

}  // namespace tabrix::core
