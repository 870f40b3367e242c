#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "tabrix-query/select/run/ordering.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {

ScanTopFilter::ScanTopFilter(std::vector<std::size_t> positions, std::vector<bool> descending, std::size_t keep)
    : positions_(std::move(positions)), descending_(std::move(descending)), keep_(std::max<std::size_t>(keep, 1)) {
  descending_.resize(positions_.size(), false);
  compared_ = std::min(positions_.size(), kMaxKeys);
  kinds_.assign(positions_.size(), Kind::Blank);
  kept_.reserve(keep_);
}

std::weak_ordering ScanTopFilter::compare(const Keys& a, const Keys& b) const noexcept {
  for (std::size_t k = 0; k < compared_; ++k) {
    const std::weak_ordering c = compare_order_numbers(a[k], b[k]);
    if (c != 0) return descending_[k] ? 0 <=> c : c;
  }
  return std::weak_ordering::equivalent;
}

bool ScanTopFilter::later_keys_agree(std::span<const FormulaValue> row) {
  for (std::size_t k = compared_; k < positions_.size(); ++k) {
    const std::size_t p = positions_[k];
    if (p >= row.size() || row[p].is_empty()) continue;
    const FormulaValue& v = row[p];
    Kind kind = Kind::Truth;
    if (v.is_number()) {
      // An infinity is a number the sort sets apart from the finite ones.
      if (!std::isfinite(v.as_number())) return false;
      kind = Kind::Numbers;
    } else if (v.is_text()) {
      // Two dates compare by their dates, a date and another text by their texts.
      kind = formula::to_date_text(v.as_text()) ? Kind::Dates : Kind::Texts;
    } else if (!v.is_boolean()) {
      return false;
    }
    if (kinds_[k] == Kind::Blank) kinds_[k] = kind;
    if (kinds_[k] != kind) return false;
  }
  return true;
}

bool ScanTopFilter::admit(std::span<const FormulaValue> row) {
  if (spoiled_.load(std::memory_order_relaxed)) return true;
  const auto key_at = [&](std::size_t k) { return order_number(positions_[k] < row.size() ? &row[positions_[k]] : nullptr); };
  // A row past the bound comes after the best rows by its first key alone, as `refuses_past_bound`
  // tells it, whatever its other keys hold.
  const std::optional<double> first = positions_.empty() ? std::nullopt : key_at(0);
  if (first && refuses_past_bound(*first)) return false;
  Keys keys{};
  const std::lock_guard lock(mutex_);
  if (spoiled_.load(std::memory_order_relaxed)) return true;
  const auto later = [this](const Keys& a, const Keys& b) { return compare(a, b) < 0; };
  for (std::size_t k = 0; k < compared_; ++k) {
    const std::optional<double> key = key_at(k);
    if (key) {
      keys[k] = *key;
      numbered_[k] = numbered_[k] || !std::isnan(*key);
      continue;
    }
    // A key that held numbers, or one rows may have been left out by, orders no more.
    if (k == 0 || numbered_[k] || kept_.size() == keep_) {
      spoil();
      return true;
    }
    // The keys from here on were numbers or blanks over the rows kept.
    for (std::size_t j = k; j < compared_; ++j) kinds_[j] = numbered_[j] ? Kind::Numbers : Kind::Blank;
    compared_ = k;
    std::make_heap(kept_.begin(), kept_.end(), later);
  }
  if (kept_.size() == keep_) {
    const std::weak_ordering c = compare(keys, kept_.front());
    if (c > 0) return false;
    if (!later_keys_agree(row)) {
      spoil();
      return true;
    }
    if (c == 0) return true;
    std::pop_heap(kept_.begin(), kept_.end(), later);
    kept_.back() = keys;
    std::push_heap(kept_.begin(), kept_.end(), later);
  } else {
    if (!later_keys_agree(row)) {
      spoil();
      return true;
    }
    kept_.push_back(keys);
    std::push_heap(kept_.begin(), kept_.end(), later);
  }
  if (kept_.size() == keep_) {
    first_key_bound_.store(kept_.front()[0], std::memory_order_relaxed);
    bounded_.store(true, std::memory_order_release);
  }
  return true;
}

bool ScanTopFilter::refuses_past_bound(double first_key) const noexcept {
  if (!bounded_.load(std::memory_order_acquire) || spoiled_.load(std::memory_order_relaxed)) return false;
  const std::weak_ordering c = compare_order_numbers(first_key, first_key_bound_.load(std::memory_order_relaxed));
  return (descending_[0] ? 0 <=> c : c) > 0;
}

std::optional<double> ScanTopFilter::order_number(const FormulaValue* v) noexcept {
  if (v == nullptr || v->is_empty()) return std::numeric_limits<double>::quiet_NaN();
  if (v->is_number() && std::isfinite(v->as_number())) return v->as_number();
  return std::nullopt;
}

}  // namespace tabrix::query
