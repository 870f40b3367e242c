#pragma once
// Running an outside program as a test's oracle: the test hands it its cases as text and compares
// what it prints with our own answers. A test skips when the program is missing.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

/// Whether `program` is found on the PATH.
inline bool has_program(std::string_view program) {
  const std::string probe = "command -v '" + std::string(program) + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

/// What the shell command prints on its standard output while it reads `input` on its standard
/// input; nothing when it cannot start or exits other than with 0.
inline std::optional<std::string> run_program(const std::string& command, std::string_view input = {}) {
  TempFolder folder;
  const std::filesystem::path in = folder.write("input", input);
  FILE* pipe = ::popen((command + " < '" + in.string() + "'").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

/// What the Python program `program` prints when run with the path of a file that holds `lines`,
/// one a line, as its one argument; nothing when it cannot run or fails.
inline std::optional<std::string> python_output(std::string_view program, std::span<const std::string> lines) {
  TempFolder folder;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::filesystem::path script = folder.write("oracle.py", program);
  const std::filesystem::path input = folder.write("lines", text);
  return run_program("python3 '" + script.string() + "' '" + input.string() + "'");
}

/// Bytes as lower-case hexadecimal digits: how tests hand any bytes to an outside program, a line
/// each.
inline std::string hex_line(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

/// The lines the command prints when it reads each sample as a line of `hex_line` digits: one line
/// a sample, in order. Nothing when it fails or prints another number of lines.
inline std::optional<std::vector<std::string>> answers_per_sample(const std::string& command,
                                                                  std::span<const std::string> samples) {
  std::string input;
  for (const std::string& sample : samples) input += hex_line(sample) + "\n";
  const auto printed = run_program(command, input);
  if (!printed) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  if (lines.size() != samples.size()) return std::nullopt;
  return lines;
}

/// What a JavaScript function answers for each sample, run by Node in one process: `function` is
/// a JavaScript expression whose value is a function of one Buffer (the sample's bytes) returning
/// the sample's line. The script also defines `hex(s)` (the UTF-8 bytes of a string as hexadecimal
/// digits, lone surrogates as U+FFFD) and `bits(x)` (a number's IEEE bytes big-endian in
/// hexadecimal, "NaN" for NaN) for the function to use. Nothing when Node fails or answers
/// another number of lines; callers check `has_program("node")` first.
inline std::optional<std::vector<std::string>> node_answers(std::string_view function,
                                                            std::span<const std::string> samples) {
  std::string script = R"(
const lines = require('fs').readFileSync(0, 'utf8').split('\n');
lines.pop();
const hex = s => Buffer.from(s, 'utf8').toString('hex');
const bits = x => { const b = Buffer.alloc(8); b.writeDoubleBE(x); return Number.isNaN(x) ? 'NaN' : b.toString('hex'); };
const answer = )";
  script += function;
  script += R"(;
process.stdout.write(lines.map(h => answer(Buffer.from(h, 'hex')) + '\n').join(''));
)";
  TempFolder folder;
  const std::filesystem::path path = folder.write("answer.js", script);
  return answers_per_sample("node '" + path.string() + "'", samples);
}

}  // namespace tabrix::core::test
