#pragma once
// What the check of a dataset's write actions (writeback/action_checks.hpp) answers for one
// caller: the schema with each action's standing, and what the caller may write to the rows.
// A plain value.

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/editability.hpp"

namespace tabrix::api {

/// What the write-action check answers for one caller.
struct WriteActionCheck {
  /// The schema's JSON form with each write action's standing filled in.
  core::json::Value schema;
  /// What the caller may write to the dataset's rows.
  core::Editability editability;
};

}  // namespace tabrix::api
