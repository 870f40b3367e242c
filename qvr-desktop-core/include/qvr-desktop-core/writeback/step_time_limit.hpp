#pragma once
// How long one connection step of a write-back run may take: shared by the step and by the
// services a run is started with, which tests shorten.

#include <chrono>

namespace qvr::desktop {

/// A connection step's time limit unless the context gives another.
inline constexpr std::chrono::seconds kStepTimeLimit{120};

}  // namespace qvr::desktop
