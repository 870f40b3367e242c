#include "run/not_changed.hpp"

#include <gtest/gtest.h>

namespace tabrix::query {
namespace {

TEST(NotChangedReasonText, KnownCodesGetTheirWordsAndOthersShowAsWritten) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"deleted", "deleted by someone else while the batch ran"},
      {"notFound", "no longer there"},
      {"rowAccess", "outside the rows you can access"},
      {"forbidden", "you can't change this dataset"},
      {"generation", "the dataset was replaced while the batch ran"},
      {"snapshotBlank", "a snapshot row needs its snapshot date"},
      // The code ends at the first ":"; what follows is the host's detail.
      {"notFound: row 17 went away", "no longer there"},
      {"forbidden:", "you can't change this dataset"},
      {"deleted:a:b", "deleted by someone else while the batch ran"},
      // Codes match exactly; everything else is the whole reason.
      {"NotFound", "NotFound"},
      {"NotFound: gone", "NotFound: gone"},
      {"notFound ", "notFound "},
      {" notFound: x", " notFound: x"},
      {"quota: full", "quota: full"},
      {":deleted", ":deleted"},
      {"", ""},
  };
  for (const auto& [reason, words] : cases) EXPECT_EQ(not_changed_reason_text(reason), words) << reason;
}

}  // namespace
}  // namespace tabrix::query
