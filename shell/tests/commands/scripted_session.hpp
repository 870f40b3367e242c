#pragma once
// A source session of the tests' own for the reading commands: it describes one object with the
// columns it is given, sends rows made by a function of their number, then ends as scripted. No
// real server fails a read after some rows on demand, nor offers a column without a dataset type.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvr-connect/drivers/source_session.hpp"

namespace qvr::shell::test {

class ScriptedSession final : public qvr::connect::SourceSession {
 public:
  using MakeRow = std::function<qvr::connect::TextRow(std::uint64_t number)>;

  ScriptedSession(std::vector<qvr::connect::ColumnDescription> columns, std::uint64_t sent, MakeRow make_row,
                  std::optional<qvr::connect::ConnectorError> ending)
      : columns_(std::move(columns)), sent_(sent), make_row_(std::move(make_row)), ending_(std::move(ending)) {}

  /// The row cap of the last read it was asked for.
  std::optional<std::uint64_t> asked_cap;

  [[nodiscard]] const std::vector<qvr::connect::ColumnDescription>& columns() const { return columns_; }

  qvr::connect::SessionResult<std::string> current_user() override { co_return refused(); }
  qvr::connect::SessionResult<std::vector<std::string>> list_databases() override { co_return refused(); }
  qvr::connect::SessionResult<std::vector<qvr::connect::SourceObject>> list_database_objects() override {
    co_return refused();
  }
  qvr::connect::SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(
      const tabrix::core::ObjectRef& object, tabrix::core::ObjectKind kind) override {
    co_return qvr::connect::ObjectDescription{object.name, kind, columns_, {}, std::nullopt};
  }
  qvr::connect::SessionResult<qvr::connect::ReadOutcome> run_read(const qvr::connect::PreparedRead& read,
                                                                 qvr::connect::RowSender rows) override {
    asked_cap = read.row_cap;
    for (std::uint64_t i = 1; i <= sent_; ++i) {
      auto sent = co_await rows.send(make_row_(i));
      if (!sent) break;
    }
    if (ending_) co_return std::unexpected(*ending_);
    co_return qvr::connect::ReadOutcome{sent_};
  }
  qvr::connect::SessionResult<void> begin_write() override { co_return refused(); }
  qvr::connect::SessionResult<std::uint64_t> execute_statement(const std::string&,
                                                              const std::vector<qvr::connect::SqlParam>&) override {
    co_return refused();
  }
  qvr::connect::SessionResult<void> commit() override { co_return refused(); }
  qvr::connect::SessionResult<void> rollback() override { co_return refused(); }

 private:
  static std::unexpected<qvr::connect::ConnectorError> refused() {
    return std::unexpected(
        qvr::connect::connect_error(qvr::connect::ConnectorErrorKind::operationNotAllowed, "not scripted"));
  }
  std::vector<qvr::connect::ColumnDescription> columns_;
  std::uint64_t sent_;
  MakeRow make_row_;
  std::optional<qvr::connect::ConnectorError> ending_;
};

}  // namespace qvr::shell::test
