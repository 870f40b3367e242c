#pragma once
// The whole answers of the route families kept as texts in tests/data/routes/: a 200 whose body
// must equal its file byte for byte (the file ends with one line feed). With TABRIX_WRITE_GOLDENS
// set the body is written there instead, to be read over before it is committed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tabrix-testing/http_client.hpp"

namespace tabrix::api::test {

inline void expect_golden_answer(const std::string& name, const core::test::HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
  const std::string path = std::string(TABRIX_TEST_DATA) + "/routes/" + name;
  if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(path, std::ios::binary) << answer.body << "\n";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden " << path;
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(answer.body + "\n", golden) << name;
}

}  // namespace tabrix::api::test
