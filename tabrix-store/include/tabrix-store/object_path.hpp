#pragma once
// The object path: where an object lies in an object store, as segments joined by "/".
//
// Every segment is non-empty, is neither "." nor "..", and holds no "/" and no byte that the segment
// rules escape (below) other than "%" itself. So a path can never name anything above the store's
// root, and a file store can use each segment as one file name as it is.

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::store {

class ObjectPath {
 public:
  /// The empty path: the root of the store (a listing prefix, never an object).
  ObjectPath() = default;

  /// The lenient conversion, which never fails: splits `text` at every "/", drops empty segments
  /// (so "u7//a/" is "u7/a"), turns a segment that is exactly "." into "%2E" and ".." into "%2E%2E",
  /// and percent-encodes (uppercase hex) in every other segment the bytes 0x00-0x1F, 0x7F, 0x80 and
  /// above, and " # % * < > ? [ ] \ ^ ` { | } ~. Texts from outside (tenant names, document paths)
  /// come in this way only.
  [[nodiscard]] static ObjectPath from_text(std::string_view text);

  /// The strict reading of a text that already is an object path (as a listing gives it): it must be
  /// its own lenient conversion, except that "%" may stand unescaped. Gives the offending text back
  /// when it is not.
  [[nodiscard]] static std::expected<ObjectPath, std::string> parse(std::string_view text);

  /// Whether `segment` may stand as one segment unchanged (the rule of `parse`).
  [[nodiscard]] static bool is_valid_segment(std::string_view segment) noexcept;

  /// This path followed by one segment given as plain text (encoded as `from_text` encodes, and a
  /// "/" in it as "%2F", so that it stays one segment); this path itself when the text is empty.
  [[nodiscard]] ObjectPath child(std::string_view segment_text) const;

  /// The segments joined by "/"; empty for the root.
  [[nodiscard]] const std::string& as_str() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] std::vector<std::string_view> segments() const;
  /// The last segment; empty for the root.
  [[nodiscard]] std::string_view filename() const noexcept;

  /// Whether this path lies under `prefix` segment by segment ("a/b" is under "a", "a/bc" is not);
  /// every path lies under the root, and a path lies under itself.
  [[nodiscard]] bool starts_with(const ObjectPath& prefix) const noexcept;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  /// Byte-wise order of the texts, a shorter text first when it is a prefix of the other.
  friend std::strong_ordering operator<=>(const ObjectPath& a, const ObjectPath& b) noexcept;

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// Appends the percent-encoded form of one segment's text to `out` (the rules of `from_text`, with
/// a "/" in the text encoded as "%2F").
void append_encoded_segment(std::string& out, std::string_view segment_text);

}  // namespace tabrix::store
