#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tabrix-core/storage/record.hpp"

namespace tabrix::engine {

/// Records of one chunk that a change's read decoded from the frame it read anyway, kept for the
/// commit that decides the change (views/chunk_columns.hpp): each under its chunk entry's record
/// id, ascending.
using KeptRecords = std::vector<std::pair<std::uint64_t, core::Record>>;

}  // namespace tabrix::engine
