// The version status as the front end reads it: the minimum always present, null while the cloud
// has not named one, so the page need not tell a missing member from an unknown minimum.

#include <gtest/gtest.h>

#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

TEST(VersionStatusForm, WritesTheMinimumAsNullWhileItIsUnknown) {
  EXPECT_EQ(json::write_json_text(VersionStatus{"0.1.0", std::nullopt, false}),
            R"({"version":"0.1.0","minimum":null,"updateRequired":false})");
  EXPECT_EQ(json::write_json_text(VersionStatus{"0.1.0", "0.2.0-\"rc\"", true}),
            R"({"version":"0.1.0","minimum":"0.2.0-\"rc\"","updateRequired":true})");
}

}  // namespace
}  // namespace tabrix::core
