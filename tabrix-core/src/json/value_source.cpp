/*
 * Walks a value tree in memory through the same kind of read calls that serve JSON text. `next_`
 * points at the value due next: stepping through a container sets it, and reading takes it away.
 * Entering a container pushes a frame with a position, which is popped when the steps run out or
 * the container is closed early. The tree is only pointed into, so it must outlive the walk and
 * any text or key handed out.
 */
#include "tabrix-core/json/value_source.hpp"

#include <fmt/format.h>

namespace tabrix::core::json {

// Clearing the pointer makes each value readable once: until the next step sets it again, `peek`
// answers `Invalid`.
const Value* ValueSource::take() {
  const Value* v = next_;
  next_ = nullptr;
  return v;
}

Token ValueSource::peek() {
  if (next_ == nullptr) return Token::Invalid;
  switch (next_->kind()) {
    case Value::Kind::Null: return Token::Null;
    case Value::Kind::Bool: return Token::Bool;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Float: return Token::Number;
    case Value::Kind::Text: return Token::String;
    case Value::Kind::Array: return Token::Array;
    case Value::Kind::Object: return Token::Object;
  }
  return Token::Invalid;
}

std::expected<void, Error> ValueSource::read_null() {
  take();
  return {};
}

// The value is not checked, so the caller must have seen `Token::Bool` from `peek`. The other
// typed reads and the two `enter` calls need the matching token in the same way.
std::expected<bool, Error> ValueSource::read_bool() { return *take()->if_bool(); }

std::expected<Number, Error> ValueSource::read_number() {
  const Value* v = take();
  Number n;
  if (const auto* u = v->if_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.u = *u;
  } else if (const auto* i = v->if_signed()) {
    n.kind = Number::Kind::Signed;
    n.i = *i;
  } else {
    n.kind = Number::Kind::Float;
    n.f = *v->if_float();
  }
  return n;
}

std::expected<std::string_view, Error> ValueSource::read_string() {
  return std::string_view(*take()->if_text());
}

std::expected<void, Error> ValueSource::enter_array() {
  frames_.push_back(Frame{take(), 0});
  return {};
}

std::expected<bool, Error> ValueSource::next_element() {
  Frame& f = frames_.back();
  const Array& array = *f.container->if_array();
  if (f.index < array.size()) {
    // The position moves on as the element is handed out, so an element left unread is simply
    // passed over by the next step.
    next_ = &array[f.index++];
    return true;
  }
  // The frame goes as soon as the end is reported. Calling `end_array` after that would pop the
  // enclosing container's frame.
  frames_.pop_back();
  return false;
}

// For a reader that stops after a fixed number of elements. With two taken from an array of three,
// the position 2 differs from the length 3, and the message reads `invalid length 3, expected 2
// elements in sequence`. The frame is popped whether or not the length fits.
std::expected<void, Error> ValueSource::end_array(std::size_t taken) {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t length = f.container->if_array()->size();
  if (f.index == length) return {};
  if (kind() == Kind::Value)
    return std::unexpected(error(Error::Category::Data,
                                 fmt::format("invalid length {}, expected fewer elements in array", length)));
  return std::unexpected(error(Error::Category::Data,
                               fmt::format("invalid length {}, expected {} element{} in sequence", length,
                                           taken, taken == 1 ? "" : "s")));
}

std::expected<void, Error> ValueSource::enter_object() {
  frames_.push_back(Frame{take(), 0});
  return {};
}

std::expected<std::optional<std::string_view>, Error> ValueSource::next_key() {
  Frame& f = frames_.back();
  const Object& object = *f.container->if_object();
  if (f.index < object.size()) {
    const Member& m = *(object.begin() + static_cast<std::ptrdiff_t>(f.index++));
    next_ = &m.value;
    return std::string_view(m.name);
  }
  frames_.pop_back();
  return std::nullopt;
}

// Builds on `next_key`, so the member's value is already due when the key's text is examined. A
// key `12` gives the number 12.
std::expected<std::optional<Number>, Error> ValueSource::next_number_key() {
  auto key = next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  const std::string_view text = **key;
  const auto refused = [this] {
    return std::unexpected(error(Error::Category::Syntax, "invalid value: expected key to be a number in quotes"));
  };
  // The first character is tested before scanning, so an empty key or one with a leading blank is
  // refused here.
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return refused();
  Scanner digits(text);
  auto number = digits.read_number();
  if (!number) {
    Error e = std::move(number.error());
    e.line = e.column = 0;  // the key's own position means nothing to the reader of a value
    return std::unexpected(std::move(e));
  }
  // The number must use up the whole key: `12x` scans as 12 with a rest, and is refused.
  if (!digits.at_end()) return refused();
  return *number;
}

// The size is known only before `enter_object`, which takes the value and leaves nothing to
// measure.
std::optional<std::size_t> ValueSource::object_size() const {
  if (next_ == nullptr || next_->if_object() == nullptr) return std::nullopt;
  return next_->if_object()->size();
}

// Unread members are dropped without complaint. This is for a walk stopped early, since `next_key`
// has already popped the frame when it reports the end.
std::expected<void, Error> ValueSource::close_object() {
  frames_.pop_back();
  return {};
}

std::expected<void, Error> ValueSource::skip_value() {
  // Dropping the pointer passes over everything nested below it, at no cost for its size.
  take();
  return {};
}

namespace {

// Content held aside may repeat a key; as a value, a key keeps its first place and its last value.
Value without_repeated_keys(const Value& v) {
  if (const Array* a = v.if_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(without_repeated_keys(e));
    return out;
  }
  if (const Object* o = v.if_object()) {
    Object out;
    out.reserve(o->size());
    // Members a:1, b:2, a:3 become a:3, b:2, and the same is done at every depth.
    for (const auto& [name, value] : *o) out.insert(name, without_repeated_keys(value));
    return out;
  }
  return v;
}

}  // namespace

std::expected<Value, Error> ValueSource::read_value() {
  const Value* v = take();
  if (kind() == Kind::Buffered) return without_repeated_keys(*v);
  return *v;
}

// Unlike `read_value`, this copy keeps repeated keys, so content held aside stays as it was.
std::expected<Value, Error> ValueSource::read_buffered() { return *take(); }

Error ValueSource::error(Error::Category category, std::string message) const {
  // The zeros for line and column mark an error without a position, as a value in memory has none.
  return Error{category, std::move(message), 0, 0, {}};
}

Error ValueSource::no_value_error() const {
  return Error{Error::Category::Eof, "EOF while parsing a value", 0, 0, {}};
}

}  // namespace tabrix::core::json
