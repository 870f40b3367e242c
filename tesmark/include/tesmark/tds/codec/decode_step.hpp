#pragma once
// What a value decoder answers when it is handed the answer bytes the client has buffered.
//
// Decoders are the synchronous fast path of the token stream: they look at a span that starts at
// the value's first byte and either decode the whole value, or say how many bytes the value needs
// counted from that first byte, or refuse it. They never keep state and never consume part of a
// value: the resumable reader above them waits until the bytes asked for are buffered and calls
// again. Each ask is for more than the last and only the few prefix bytes that fix a value's
// length (a decimal's length and sign) are looked at again, so a value's body is decoded once,
// however its bytes arrive.
//
// An answer of "need" is given only when the bytes missing are ones a byte-by-byte reader would
// read before it could decide: a decoder refuses as soon as the bytes it has show the value is
// bad, in its fixed order of checks (a decimal's sign before its length), and otherwise
// asks for exactly the bytes up to its next decision. A stream that ends before those bytes
// arrive is the reader's unexpected end of file, as it would be for a byte-by-byte reader.

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "tesmark/error.hpp"

namespace tesmark {

/// The value takes `total` bytes from its first byte (more than were given); nothing was used.
struct NeedBytes {
  std::size_t total = 0;
  friend bool operator==(const NeedBytes&, const NeedBytes&) = default;
};

template <class T>
class DecodeStep {
 public:
  /// A decoded value and the bytes it took.
  DecodeStep(T value, std::size_t consumed) : state_(Done{std::move(value), consumed}) {}
  DecodeStep(NeedBytes need) : state_(need) {}   // NOLINT(google-explicit-constructor)
  DecodeStep(TdsError error)  // NOLINT(google-explicit-constructor)
      : state_(std::make_shared<const TdsError>(std::move(error))) {}

  [[nodiscard]] bool done() const noexcept { return state_.index() == 0; }
  /// Requires `done()`.
  [[nodiscard]] const T& value() const& { return std::get<0>(state_).value; }
  /// Moved out of an answer about to go, so that nothing refers into it.
  [[nodiscard]] T value() && { return std::move(std::get<0>(state_).value); }
  /// The bytes the value took; requires `done()`.
  [[nodiscard]] std::size_t consumed() const { return std::get<0>(state_).consumed; }

  /// The bytes the value needs from its first byte, when more are needed.
  [[nodiscard]] const NeedBytes* need() const noexcept { return std::get_if<NeedBytes>(&state_); }
  [[nodiscard]] const TdsError* error() const noexcept {
    const auto* refusal = std::get_if<Refusal>(&state_);
    return refusal ? refusal->get() : nullptr;
  }

  /// The answer of a value that lies `prefix` bytes into the bytes its caller decodes: the bytes
  /// it took and the bytes it needs count from the caller's first byte.
  [[nodiscard]] DecodeStep after(std::size_t prefix) && {
    if (auto* d = std::get_if<Done>(&state_)) d->consumed += prefix;
    if (auto* n = std::get_if<NeedBytes>(&state_)) n->total += prefix;
    return std::move(*this);
  }

  /// The same answer for another value type: a need or an error passes unchanged.
  template <class U, class F>
  [[nodiscard]] DecodeStep<U> map(F&& f) && {
    if (done()) {
      auto& d = std::get<0>(state_);
      return DecodeStep<U>(std::forward<F>(f)(std::move(d.value)), d.consumed);
    }
    if (const NeedBytes* n = need()) return DecodeStep<U>(*n);
    return DecodeStep<U>(std::get<Refusal>(std::move(state_)));
  }

 private:
  template <class>
  friend class DecodeStep;
  struct Done {
    T value;
    std::size_t consumed;
  };
  // Every value passes through a step and few are refused: the error lives apart, so a step is
  // not much larger than its value and moves as cheaply.
  using Refusal = std::shared_ptr<const TdsError>;
  explicit DecodeStep(Refusal refusal) : state_(std::move(refusal)) {}
  std::variant<Done, NeedBytes, Refusal> state_;
};

}  // namespace tesmark
