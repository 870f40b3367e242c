#pragma once
// The elements of an array literal or IN list when every one is a plain value: a number, a number
// with a minus sign written right before it, a text, TRUE, FALSE or NULL. They are held side by
// side, sixteen bytes an element (and a text's bytes), instead of as a node each: a list of a
// million values written in two or three bytes each stays within a few times its text.
//
// Each element keeps its span and reads back as the node the parser makes of it (`element`); the
// spans are kept as offsets from the list's own start. A list is made by appending and then only
// read, and the trees that copy it share it: reading is safe from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/syntax/chunked_list.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

class LiteralList {
 public:
  enum class Kind : std::uint8_t {
    Number,   ///< expr::Number
    Negated,  ///< expr::Unary "-" over an expr::Number that starts one unit after the minus
    Text,     ///< expr::Text
    True,     ///< expr::Boolean
    False,
    Null,     ///< expr::Call BLANK without arguments, as NULL reads
  };

  /// An empty list whose elements start at UTF-16 offset `base` or later.
  explicit LiteralList(std::uint64_t base) noexcept : base_(base) {}

  /// Appends `e` when it is a plain value whose span the list can hold; otherwise appends
  /// nothing and answers false.
  bool append(const Expr& e);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  [[nodiscard]] Kind kind(std::size_t i) const noexcept;
  /// The number as written, of a Number or Negated element (so never negative).
  [[nodiscard]] double number(std::size_t i) const noexcept;
  /// The value of a Text element (borrowed from the list).
  [[nodiscard]] std::string_view text(std::size_t i) const noexcept;
  [[nodiscard]] std::uint64_t start(std::size_t i) const noexcept { return base_ + entries_[i].start; }
  [[nodiscard]] std::uint64_t end(std::size_t i) const noexcept;

  /// Element `i` as the node it stands for.
  [[nodiscard]] Expr element(std::size_t i) const;

  /// Whether both lists hold the same kinds and values, spans aside.
  [[nodiscard]] bool same_values(const LiteralList& other) const;

 private:
  static constexpr unsigned kKindShift = 29;
  static constexpr std::uint32_t kMaxLength = (std::uint32_t{1} << kKindShift) - 1;

  struct Entry {
    /// A number's bits, or a text's offset in `texts_` (low half) and length (high half).
    std::uint64_t payload = 0;
    std::uint32_t start = 0;  ///< from `base_`
    std::uint32_t length_and_kind = 0;
  };

  std::uint64_t base_;
  ChunkedList<Entry> entries_;
  std::string texts_;
};

/// The elements of an array, given one by one: in a literal list while every one is a plain
/// value, and all of them as nodes from the first that is not.
class ArrayElements {
 public:
  void add(Expr e);
  [[nodiscard]] std::size_t size() const noexcept { return literals_ ? literals_->size() : items_.size(); }
  /// The array of the elements added.
  [[nodiscard]] expr::Array finish() &&;

 private:
  std::shared_ptr<LiteralList> literals_;
  std::vector<Expr> items_;
  bool spilled_ = false;  ///< an element was no plain value: all are in `items_`
};

/// `items` as an array's elements, in a literal list when every one is a plain value.
[[nodiscard]] expr::Array array_of(std::vector<Expr> items);

/// The elements of `array` as nodes, for code that walks them one by one: `array.items` itself,
/// or the elements of its literal list made into `held`.
[[nodiscard]] const std::vector<Expr>& array_elements(const expr::Array& array, std::vector<Expr>& held);

}  // namespace tabrix::query
