/*
 * Presents a vector of listed keys followed by a value list as one sequence, and compares two such
 * sequences key by key, however each is split between the two.
 */
#include "tabrix-query/select/bind/index_keys.hpp"

namespace tabrix::query {

IndexKey IndexKeys::operator[](std::size_t i) const {
  if (i < listed_.size()) return listed_[i];
  // With 2 listed keys, position 3 reads value 1 of the value list.
  i -= listed_.size();
  switch (values_->kind(i)) {
    case formula::ValueKind::Number:
      return IndexKey{values_->number(i)};
    case formula::ValueKind::Boolean:
      return IndexKey{values_->boolean(i)};
    case formula::ValueKind::Text:
    case formula::ValueKind::Blank:
      break;
  }
  return IndexKey{std::string(values_->text(i))};
}

bool operator==(const IndexKeys& a, const IndexKeys& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace tabrix::query
