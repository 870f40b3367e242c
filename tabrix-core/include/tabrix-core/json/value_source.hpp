#pragma once

#include <vector>

#include "tabrix-core/json/source.hpp"

namespace tabrix::core::json {

/// Reads an already parsed value (Kind::Value) or content held aside during a read
/// (Kind::Buffered, whose objects may hold a key twice). Errors have no position. The value must
/// outlive the source.
class ValueSource final : public Source {
 public:
  ValueSource(const Value& root, Kind kind, const Dialect& dialect = {})
      : Source(kind, dialect), next_(&root) {}

  Token peek() override;
  std::expected<void, Error> read_null() override;
  std::expected<bool, Error> read_bool() override;
  std::expected<Number, Error> read_number() override;
  std::expected<std::string_view, Error> read_string() override;
  std::expected<void, Error> enter_array() override;
  std::expected<bool, Error> next_element() override;
  std::expected<void, Error> end_array(std::size_t taken) override;
  std::expected<void, Error> enter_object() override;
  std::expected<std::optional<std::string_view>, Error> next_key() override;
  std::expected<std::optional<Number>, Error> next_number_key() override;
  std::expected<void, Error> member_value() override { return {}; }
  std::optional<std::size_t> object_size() const override;
  std::expected<void, Error> close_object() override;
  std::expected<void, Error> skip_value() override;
  std::expected<Value, Error> read_value() override;
  std::expected<Value, Error> read_buffered() override;
  Error error(Error::Category category, std::string message) const override;

  Error no_value_error() const override;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* take();

  const Value* next_;  ///< the value the next read takes
  std::vector<Frame> frames_;
};

}  // namespace tabrix::core::json
