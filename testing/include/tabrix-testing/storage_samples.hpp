#pragma once
// Sample storage records that several tests of the core's forms start from.

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core::test {

/// The manifest that holds only its seven required keys, made at 2024-03-05T14:07:09Z.
inline DatasetManifest minimal_manifest() {
  DatasetManifest m;
  m.version = 3;
  m.generation = 2;
  m.record_count = 0;
  m.next_record_id = 1;
  m.next_seq = 0;
  m.commit_id = "c1";
  m.created_at = utc(1709647629);
  return m;
}

}  // namespace tabrix::core::test
