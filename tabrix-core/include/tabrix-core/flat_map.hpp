#pragma once
// A small map kept as one vector of entries sorted by key.
//
// A record holds a handful of fields; as std::map they cost one allocation per entry and a pointer
// chase per step of every walk. Here they cost one allocation, and a walk is a walk over an array.
// Lookups are binary searches; an insertion moves the entries after it, which is cheap for the
// small maps this serves and free when keys come in ascending order (the order maps are written
// in), since those are appended.
//
// The interface is the part of std::map's that the tree uses, with the same meanings, except:
// - entries are std::pair<K, V>, not std::pair<const K, V>: changing a key through an iterator
//   breaks the order, and is not done;
// - an insertion or erasure invalidates every iterator, pointer and reference into the map;
// - of a key given twice in an initializer list the later value stands (std::map keeps the
//   first), as a JSON map read keeps the later value of a repeated key.
//
// K needs `<` as a strict weak order and `==`; not safe for concurrent writes, as any container.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tabrix::core {

template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const value_type& e : entries) insert_or_assign(e.first, e.second);
  }
  FlatMap& operator=(std::initializer_list<value_type> entries) { return *this = FlatMap(entries); }

  [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
  [[nodiscard]] iterator end() noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return entries_.end(); }

  [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  /// Room for `n` entries without another allocation.
  void reserve(size_type n) { entries_.reserve(n); }

  /// The first entry whose key is not less than `key`.
  [[nodiscard]] iterator lower_bound(const K& key) { return begin() + lower_index(key); }
  [[nodiscard]] const_iterator lower_bound(const K& key) const { return begin() + lower_index(key); }

  [[nodiscard]] iterator find(const K& key) { return begin() + found_index(key); }
  [[nodiscard]] const_iterator find(const K& key) const { return begin() + found_index(key); }
  [[nodiscard]] bool contains(const K& key) const { return found_index(key) != size(); }
  [[nodiscard]] size_type count(const K& key) const { return contains(key) ? 1 : 0; }

  /// The value of `key`; throws std::out_of_range when there is none, as std::map does.
  [[nodiscard]] V& at(const K& key) { return entries_[checked_index(key)].second; }
  [[nodiscard]] const V& at(const K& key) const { return entries_[checked_index(key)].second; }

  /// The value of `key`, value-initialised first when the map has none.
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  /// Adds `key` with a value made of `args` unless the map has it; the entry and whether it is new.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const size_type i = empty() || entries_.back().first < key ? size() : lower_index(key);
    if (i != size() && !(key < entries_[i].first)) return {begin() + i, false};
    return {place(i, key, std::forward<Args>(args)...), true};
  }
  /// As try_emplace, looking first just before `hint`: with end() as hint, keys given in ascending
  /// order are appended without a search.
  template <class... Args>
  iterator try_emplace(const_iterator hint, const K& key, Args&&... args) {
    const auto i = static_cast<size_type>(hint - cbegin());
    if ((i == 0 || entries_[i - 1].first < key) && (i == size() || key < entries_[i].first))
      return place(i, key, std::forward<Args>(args)...);
    return try_emplace(key, std::forward<Args>(args)...).first;
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const K& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, const K& key, Args&&... args) {
    return try_emplace(hint, key, std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type entry) { return try_emplace(entry.first, std::move(entry.second)); }

  /// Sets the value of `key`, adding the entry if needed; the entry and whether it is new.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto [it, added] = try_emplace(key, std::forward<M>(value));
    if (!added) it->second = std::forward<M>(value);
    return {it, added};
  }

  /// Moves the entries of [first, last) in after the last one held, in one allocation of their
  /// number. Requires their keys strictly ascending and above every key held: nothing is checked.
  template <class It>
  void append_ascending(It first, It last) {
    entries_.insert(entries_.end(), std::make_move_iterator(first), std::make_move_iterator(last));
  }

  /// Removes the entry of `key`; the number removed (0 or 1).
  size_type erase(const K& key) {
    const size_type i = found_index(key);
    if (i == size()) return 0;
    entries_.erase(begin() + i);
    return 1;
  }
  iterator erase(const_iterator at) { return entries_.erase(at); }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  size_type lower_index(const K& key) const {
    size_type first = 0;
    size_type n = entries_.size();
    while (n > 0) {
      const size_type half = n / 2;
      if (entries_[first + half].first < key) {
        first += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return first;
  }
  size_type found_index(const K& key) const {
    const size_type i = lower_index(key);
    return i != size() && !(key < entries_[i].first) ? i : size();
  }
  size_type checked_index(const K& key) const {
    const size_type i = found_index(key);
    if (i == size()) throw std::out_of_range("FlatMap::at: no such key");
    return i;
  }
  template <class... Args>
  iterator place(size_type i, const K& key, Args&&... args) {
    return entries_.emplace(begin() + i, std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
  }

  std::vector<value_type> entries_;
};

}  // namespace tabrix::core
