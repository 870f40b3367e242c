#pragma once
// How the bodies' tests show what a body reads as: the compact text the record writes back, or
// the refusal the API answers with, as "<status> <text>".

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-api/http/json_body.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::body_answers {

/// The body read as T and written back; or its refusal. A body that reads must read back from what
/// it wrote as the same record (every member is written, so the same text again), so every case
/// that reads also checks the writer.
template <class T>
std::string answer(std::string_view body) {
  auto read = decode_json<T>(body);
  if (!read) return std::to_string(read.error().status) + " " + read.error().text;
  const std::string written = core::json::write_json_text(*read);
  auto again = decode_json<T>(written);
  if (!again) return "written form refused: " + again.error().text;
  if (const std::string twice = core::json::write_json_text(*again); twice != written)
    return "written form reads back otherwise: " + twice;
  return written;
}

struct BodyCase {
  std::string (*read)(std::string_view);
  const char* body;
  std::string answer;
};

inline void expect_answers(std::span<const BodyCase> cases) {
  for (const BodyCase& c : cases) EXPECT_EQ(c.read(c.body), c.answer) << c.body;
}

inline std::string fits(std::string_view rest) {
  return "422 Failed to deserialize the JSON body into the target type: " + std::string(rest);
}
inline std::string parse(std::string_view rest) {
  return "400 Failed to parse the request body as JSON: " + std::string(rest);
}

}  // namespace tabrix::api::body_answers
