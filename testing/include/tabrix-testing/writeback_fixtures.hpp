#pragma once
// Write-back records with every member set, away from its default and at the edge of its range,
// so that a form test or a round trip over them sees each member written and read.

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core::test {

/// A delete through a table target, its flags the other way from their defaults, with a key
/// binding and a delimited constant binding; the marks of the last check set.
inline WriteAction full_write_action() {
  WriteAction a;
  a.action_id = "0123456789abcdef0123456789abcdef";
  a.name = "Close order";
  a.operation = WriteOperation::Delete;
  a.order = 4294967295u;
  a.enabled = false;
  a.dry_run = true;
  a.notify_author_on_failure = false;
  a.target = WriteTarget(TableTarget{7, std::nullopt, TargetObject{"orders", "table"}});
  a.keys = {"id", "region"};
  Binding key{"id", BindingValueSource::Key, "id", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Binding list{"@tags", BindingValueSource::Const, std::nullopt, false, ListMode::Delimited, ";",
               parsed(R"({"z":[1,"a",null],"a":{}})")};
  a.bindings = {key, list};
  a.author_user_id = 18446744073709551615u;
  a.created_at = may_first(8);
  a.updated_at = may_first(9);
  a.updated_by = 3;
  a.author_ok = false;
  a.disabled_reason = "the author lost access";
  return a;
}

/// The audit of a skipped delete in a dry run: key and old values given, new values an empty map.
inline WritebackAuditEntry full_audit_entry() {
  WritebackAuditEntry e;
  e.run_id = 9;
  e.at = may_first(8);
  e.invoker_user_id = 3;
  e.author_user_id = 4;
  e.action_id = "0123456789abcdef0123456789abcdef";
  e.action_name = "Close order";
  e.operation = WriteOperation::Delete;
  e.target = "table orders";
  e.row_index = 4294967295u;
  e.key = *parsed(R"({"id":7,"region":"north"})").if_object();
  e.old = *parsed(R"({"z":null,"a":[1.5,"x"]})").if_object();
  e.new_ = json::Object{};
  e.cleared = {"note", "due"};
  e.outcome = WriteOutcome::Skipped;
  e.affected = 18446744073709551615u;
  e.message = "an earlier row stopped this step";
  e.dry_run = true;
  e.restricted = true;
  return e;
}

}  // namespace tabrix::core::test
