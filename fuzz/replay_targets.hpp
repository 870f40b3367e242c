#pragma once
// The fuzz targets the replay program holds, by their corpus name (the generated replay_targets.cpp).

#include <cstddef>
#include <cstdint>
#include <span>

struct ReplayTarget {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

std::span<const ReplayTarget> replay_targets();
