#pragma once
// A place in a workspace's concurrent-request limit (state/limits.hpp), as the limit hands it to a
// request, and the refusal of a request that found no free place in time.
//
// A permit belongs to the one request that took it; moving it hands the place on.

#include <functional>
#include <utility>

#include "tabrix-api/error.hpp"

namespace tabrix::api {

/// A place in the workspace's concurrent-request limit, given back when the permit is destroyed or
/// released. Move-only; an empty permit holds nothing.
class RequestPermit {
 public:
  RequestPermit() = default;
  explicit RequestPermit(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  RequestPermit(RequestPermit&& other) noexcept : give_back_(std::exchange(other.give_back_, {})) {}
  RequestPermit& operator=(RequestPermit&& other) noexcept {
    if (this != &other) {
      release();
      give_back_ = std::exchange(other.give_back_, {});
    }
    return *this;
  }
  RequestPermit(const RequestPermit&) = delete;
  RequestPermit& operator=(const RequestPermit&) = delete;
  ~RequestPermit() { release(); }

  /// Gives the place back now; later calls do nothing.
  void release() noexcept {
    if (auto give_back = std::exchange(give_back_, {})) give_back();
  }

 private:
  std::function<void()> give_back_;
};

/// The refusal of a request limit with no free place in time: 429 "limit" "too many concurrent
/// requests for this tenant".
[[nodiscard]] ApiError tenant_request_limit_error();

}  // namespace tabrix::api
