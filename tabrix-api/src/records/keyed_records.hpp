#pragma once
// Optional records indexed by their key text, as the commit drain takes the receipts it read: the
// absent ones skipped and the latest record of a key kept.
//
// A plain function of its arguments; safe to call from any thread.

#include <map>
#include <optional>
#include <span>
#include <string>

namespace tabrix::api {

/// The present records of `records` by the text `key_of` gives for each (a copy of it): absent
/// entries are skipped and a later record of a key replaces the earlier one.
template <class Record, class KeyOf>
[[nodiscard]] std::map<std::string, Record> index_records_by_key(std::span<const std::optional<Record>> records,
                                                                 KeyOf key_of) {
  std::map<std::string, Record> index;
  for (const std::optional<Record>& record : records)
    if (record) index.insert_or_assign(std::string(key_of(*record)), *record);
  return index;
}

}  // namespace tabrix::api
