#pragma once
// Tables of JSON form cases that the form tests of several libraries share: a value written by
// every writer and read back by every reader, a text read and written back compactly, a parsed
// object with its members shuffled, and a value read from a text that must read.

#include <gtest/gtest.h>

#include <cctype>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value_source.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core::test {

/// One record type's round trip, named for the failure message.
struct RoundTripRow {
  std::string type;
  std::function<testing::AssertionResult()> round_trips;
};

template <class T>
testing::AssertionResult same_after(const T& sample, const std::expected<T, json::Error>& back, const char* how) {
  if (!back) return testing::AssertionFailure() << how << ": " << back.error().to_string();
  if (!(*back == sample)) return testing::AssertionFailure() << how << ": read back " << json::write_json_text(*back);
  return testing::AssertionSuccess();
}

/// `sample` written by each writer in `writing` (`write` for the compact text, where the form's
/// writer can refuse) and read back by T's reader in `dialect`: compact and pretty text, the
/// in-memory value, and the members buffered from it.
template <class T>
RoundTripRow row(std::string type, T sample, json::Dialect dialect = json::document_dialect<T>(),
                 json::WriteSettings writing = {}, std::string (*write)(const T&) = nullptr) {
  return {std::move(type), [sample = std::move(sample), dialect, writing, write]() -> testing::AssertionResult {
            const std::string text = write ? write(sample) : json::write_json_text(sample, writing);
            if (auto r = same_after(sample, json::read_json_text<T>(text, dialect), "compact"); !r) return r;
            if (auto r = same_after(sample, json::read_json_text<T>(json::write_json_pretty(sample, writing), dialect),
                                    "pretty");
                !r)
              return r;
            const json::Value value = json::write_json_value(sample, writing);
            if (json::write_json_text(value) != text)
              return testing::AssertionFailure() << "the value writes " << json::write_json_text(value) << ", the text "
                                                 << text;
            if (auto r = same_after(sample, json::read_json_value<T>(value, dialect), "value"); !r) return r;
            json::ValueSource held(value, json::Source::Kind::Buffered, dialect);
            T from_buffered{};
            if (auto r = json::read_json(held, from_buffered); !r)
              return testing::AssertionFailure() << "buffered: " << r.error().to_string();
            return same_after(sample, std::expected<T, json::Error>(std::move(from_buffered)), "buffered");
          }};
}

/// One row: the reader, the input text, and the written text (or the refusal, which starts with
/// no brace or bracket and so never looks like a written record).
struct TextRow {
  std::string (*read)(std::string_view);
  std::string input;
  std::string written;
};

inline void expect_text_rows(std::span<const TextRow> rows) {
  for (const TextRow& r : rows) EXPECT_EQ(r.read(r.input), r.written) << r.input;
}

/// The object's members in reverse order, behind a key the record does not know holding a nested
/// object, and followed by the first key again with a capital first letter holding a value of
/// the wrong kind.
inline json::Value shuffled_members(std::string_view text) {
  const json::Value in = parsed(text);
  const json::Object& members = *in.if_object();
  json::Object out;
  out.insert("note", parsed(R"({"deep":[{"x":null}],"actionId":1})"));
  for (auto it = members.end(); it != members.begin();) {
    --it;
    out.insert(it->name, it->value);
  }
  std::string capital = members.begin()->name.str();
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  out.insert(capital, json::Value(true));
  return out;
}

/// T read from the parsed `text`, which must read; T's default (with the failure recorded) when
/// it does not.
template <class T>
T value_read_from(std::string_view text) {
  auto r = json::read_json_value<T>(parsed(text));
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? *r : T{};
}

}  // namespace tabrix::core::test
