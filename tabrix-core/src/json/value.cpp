#include "tabrix-core/json/value.hpp"

#include <algorithm>

namespace tabrix::core::json {

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) insert(m.name, m.value);
}

Value* Object::find(std::string_view name) {
  for (Member& m : members_)
    if (m.name == name) return &m.value;
  return nullptr;
}

const Value* Object::find(std::string_view name) const {
  return const_cast<Object*>(this)->find(name);
}

Value& Object::insert(std::string name, Value value) {
  if (Value* present = find(name)) {
    *present = std::move(value);
    return *present;
  }
  return push_back_unchecked(std::move(name), std::move(value));
}

Value& Object::push_back_unchecked(std::string name, Value value) {
  members_.push_back(Member{std::move(name), std::move(value)});
  return members_.back().value;
}

bool Object::erase(std::string_view name) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.name == name; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a.members_) {
    const Value* other = b.find(m.name);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(*if_unsigned());
    case Kind::Signed: return static_cast<double>(*if_signed());
    case Kind::Float: return *if_float();
    default: return std::nullopt;
  }
}

}  // namespace tabrix::core::json
