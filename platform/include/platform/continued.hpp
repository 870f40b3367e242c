#pragma once
// A completion token that marks an operation's handler as a continuation of the work that started
// it: `continued(asio::use_awaitable)` awaits as `use_awaitable` does, with the same signature
// and the same associated executor, allocator and cancellation slot.
//
// Why: an operation that completes at once (a socket read that finds bytes waiting, a write the
// system takes whole) posts its handler, and on an io_context of several threads a handler posted
// as new work wakes another thread to run it, so a stream that steps from read to write to read
// hops from thread to thread, and the wake-ups cost more than the steps. A continuation stays
// with the thread that posted it. The handlers still run on their own executors (a strand stays a
// strand); only which thread picks them up changes, and an idle thread is still woken when work
// waits behind the one running.
//
// Use it for the steps of one connection's chain that follow each other, never for work that
// should spread over the threads.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace qvr::platform {

template <class Token>
struct Continued {
  Token token;
};

/// `token` with its handlers marked as continuations.
template <class Token>
[[nodiscard]] constexpr Continued<std::decay_t<Token>> continued(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
struct ContinuedHandler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

/// Asio's hook, found by argument-dependent lookup.
template <class Handler>
bool asio_handler_is_continuation(ContinuedHandler<Handler>*) {
  return true;
}

}  // namespace qvr::platform

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<qvr::platform::Continued<Token>, Signatures...> : async_result<Token, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_result<Token, Signatures...>::initiate(
        [init = std::forward<Initiation>(initiation)]<class Handler, class... Inner>(Handler&& handler,
                                                                                     Inner&&... inner) mutable {
          std::move(init)(qvr::platform::ContinuedHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                          std::forward<Inner>(inner)...);
        },
        std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, qvr::platform::ContinuedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const qvr::platform::ContinuedHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const qvr::platform::ContinuedHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
