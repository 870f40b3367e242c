#pragma once
// Where a JSON form writes to: compact text, pretty text, or an in-memory value. A form is written
// by one walk over its description, so the three outputs hold the same members in the same order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {

/// The choices in which the writers of different instances of one form differ, made where the
/// write happens. Each default is the rule of the stored documents' own writer.
struct WriteSettings {
  /// Whether members a form marks as keep members are left out (the catalog's keep selection and
  /// its summaries' keep marks): the catalog writers of the desktop and of the engine's answers
  /// never write them, while the stored catalog keeps them.
  bool leave_out_keep_members = false;
};

class Sink {
 public:
  explicit Sink(const WriteSettings& settings = {}) noexcept : settings_(settings) {}
  virtual ~Sink() = default;

  [[nodiscard]] const WriteSettings& settings() const noexcept { return settings_; }

  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void number(std::uint64_t n) = 0;
  virtual void number(std::int64_t n) = 0;
  /// Non-finite floats are written as null.
  virtual void number(double d) = 0;
  virtual void string(std::string_view text) = 0;
  /// A string that the caller knows holds no byte to escape (no quote, backslash or control byte),
  /// such as a date-time's text: text sinks copy it as it is. Any other text is written wrongly.
  virtual void unescaped_string(std::string_view text) { string(text); }
  /// A free value, written as held (object members in their order).
  virtual void value(const Value& v) = 0;

  virtual void begin_object() = 0;
  /// The next member's name; its value follows.
  virtual void key(std::string_view name) = 0;
  /// A member name that the caller knows holds no byte to escape, such as a form's own key: text
  /// sinks copy it as it is. Any other name is written wrongly.
  virtual void plain_key(std::string_view name) { key(name); }
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;

 private:
  WriteSettings settings_;
};

/// JSON text in one of the two layouts. Appends to `out`, which must outlive the sink.
class TextSink : public Sink {
 public:
  void null() override;
  void boolean(bool b) override;
  void number(std::uint64_t n) override;
  void number(std::int64_t n) override;
  void number(double d) override;
  void string(std::string_view text) override;
  void unescaped_string(std::string_view text) override;
  void value(const Value& v) override;
  void begin_object() override;
  void key(std::string_view name) override;
  void plain_key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;

 protected:
  TextSink(std::string& out, bool pretty, const WriteSettings& settings)
      : Sink(settings), out_(out), pretty_(pretty) {}

 private:
  void separate();
  char* separate_compact(char* at) noexcept;
  template <class Write>
  void put(std::size_t most, Write&& write);
  void put_text(std::string_view text, std::string_view after);
  [[nodiscard]] std::string_view name_end() const noexcept;
  void open(char bracket);
  void close(char bracket);
  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;   ///< containers open
  bool has_value_ = false;  ///< the innermost open container holds something already
  bool after_key_ = false;
};

/// Compact text: no white space anywhere.
class CompactSink final : public TextSink {
 public:
  explicit CompactSink(std::string& out, const WriteSettings& settings = {}) : TextSink(out, false, settings) {}
};

/// Pretty text: one member or element per line, two spaces of indent per level, ": " after a
/// name, "{}" and "[]" for empty containers, no line feed after the last closing bracket.
class PrettySink final : public TextSink {
 public:
  explicit PrettySink(std::string& out, const WriteSettings& settings = {}) : TextSink(out, true, settings) {}
};

/// Builds a value; `take()` gives it once the outermost value is complete.
class ValueSink final : public Sink {
 public:
  explicit ValueSink(const WriteSettings& settings = {}) : Sink(settings) {}
  void null() override { put(Value()); }
  void boolean(bool b) override { put(Value(b)); }
  void number(std::uint64_t n) override { put(Value(n)); }
  void number(std::int64_t n) override { put(Value(n)); }
  void number(double d) override;
  void string(std::string_view text) override { put(Value(text)); }
  void value(const Value& v) override { put(v); }
  void begin_object() override;
  void key(std::string_view name) override { key_ = name; }
  void end_object() override;
  void begin_array() override;
  void end_array() override;

  [[nodiscard]] Value take() { return std::move(root_); }

 private:
  void put(Value v);
  std::vector<Value> open_;        ///< containers being built, innermost last
  std::vector<std::string> keys_;  ///< for each open object, the key it is placed under in its parent
  std::string key_;
  Value root_;
};

/// `v` in pretty text.
[[nodiscard]] std::string to_pretty(const Value& v);

}  // namespace tabrix::core::json
