#pragma once
// What the asked-question route tests share: question records of workspace 7 as the Ask feature
// writes them, the index entry the routes answer for such a record, and the requests.
//
// The engine's clock starts at 2030-03-17T17:46:40Z, so the current month is "2030-03".

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "routes/route_world.hpp"
#include "tabrix-engine/live/zororuds.hpp"

namespace tabrix::api::test::zororuds {

inline constexpr std::uint64_t kWorkspace = 7;
inline constexpr std::string_view kMonthNow = "2030-03";

/// One question as a record holds it and an index entry shows it.
struct Asked {
  Asked(std::uint64_t id_, std::uint64_t user_, std::string created_at_, std::string question_ = "Sales by month",
        std::string workflow_ = "ask", std::string outcome_ = "")
      : id(id_),
        user(user_),
        created_at(std::move(created_at_)),
        question(std::move(question_)),
        workflow(std::move(workflow_)),
        outcome(std::move(outcome_)) {}

  std::uint64_t id;
  std::uint64_t user;
  std::string created_at;  ///< RFC 3339 in UTC with "Z"
  std::string question;
  std::string workflow;
  std::string outcome;

  /// The record text, members in the order the Ask feature writes them, with `extra` (members
  /// after a comma, or empty) last.
  [[nodiscard]] std::string record(std::string_view extra = "") const {
    return fmt::format(R"({{"zororudId":{},"userId":{},"createdAt":"{}","question":"{}","workflow":"{}","outcome":"{}"{}{}}})",
                       id, user, created_at, question, workflow, outcome, extra.empty() ? "" : ",", extra);
  }
  /// The entry the routes answer for `record()`; `saved_report` the `savedReportId` member's text.
  [[nodiscard]] std::string entry(std::string_view saved_report = "null") const {
    return fmt::format(R"({{"zororudId":{},"userId":{},"createdAt":"{}","question":"{}","workflow":"{}","type":"",)"
                       R"("outcome":"{}","sources":[],"filters":[],"savedReportId":{},"savedQueryId":null,)"
                       R"("pageTarget":null,"addedAsPageIndex":null,"parentZororudId":null,"rerunOf":null,)"
                       R"("hasError":false}})",
                       id, user, created_at, question, workflow, outcome, saved_report);
  }
};

/// The list answer of `entries` (entry texts joined by commas) for `month`.
inline std::string list_answer(std::string_view entries, std::string_view month, std::string_view previous,
                               std::string_view erasures = "") {
  return fmt::format(R"({{"entries":[{}],"erasures":[{}],"month":"{}","previousMonth":{}}})", entries, erasures,
                     month, previous);
}

/// GET "/v1/zororuds?owner=7" and the rest of the query (`query`: "&month=2030-03" and so on).
inline std::string list_target(std::string_view query = "") { return fmt::format("/v1/zororuds?owner=7{}", query); }
/// "/v1/zororuds/{id}?owner=7".
inline std::string question_target(std::uint64_t id) { return fmt::format("/v1/zororuds/{}?owner=7", id); }
/// The stored record's path, relative to the documents folder.
inline std::string record_file(std::uint64_t id) { return engine::question_record_path(kWorkspace, id); }

}  // namespace tabrix::api::test::zororuds
