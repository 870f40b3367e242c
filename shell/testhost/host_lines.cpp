/*
 * Builds each JSON line by appending to one string, and writes lines to standard output. Names,
 * labels and action texts are quoted by `write_string`; ids, payloads, messages and JSON answers
 * go in as they stand. Those must therefore already be valid JSON without a raw line break, or the
 * reader would see a broken line.
 */
#include "host_lines.hpp"

#include <cstdio>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace qvr::shell::testhost {

namespace json = tabrix::core::json;

std::string answer_line(std::string_view id, int status, const IpcAnswer& answer) {
  std::string line = "{\"id\":";
  line += id;
  line += ",\"status\":";
  line += std::to_string(status);
  // Bytes cannot stand in JSON text, so they go as base64. A JSON body `null` for id `7` gives
  // {"id":7,"status":200,"json":null}.
  if (answer.kind == IpcAnswerKind::Bytes) {
    line += ",\"base64\":\"";
    line += tabrix::core::encode_base64(answer.body);
    line += "\"}";
  } else {
    line += ",\"json\":";
    line += answer.body;
    line += '}';
  }
  return line;
}

std::string event_line(std::string_view name, std::string_view payload) {
  std::string line = "{\"event\":";
  json::write_string(line, name);
  line += ",\"payload\":";
  line += payload;
  line += '}';
  return line;
}

std::string channel_line(std::string_view webview, std::uint64_t channel, std::string_view message) {
  std::string line = "{\"channel\":";
  line += std::to_string(channel);
  line += ",\"webview\":";
  json::write_string(line, webview);
  line += ",\"message\":";
  line += message;
  line += '}';
  return line;
}

std::string action_line(std::string_view action, std::string_view key, std::string_view text) {
  std::string line = "{\"action\":";
  json::write_string(line, action);
  line += ',';
  json::write_string(line, key);
  line += ':';
  json::write_string(line, text);
  line += '}';
  return line;
}

std::string action_line(std::string_view action, std::string_view key, std::string_view text, std::string_view key2,
                        std::string_view text2) {
  std::string line = action_line(action, key, text);
  // Turns the closing brace of the finished object into a comma, so that a second member can
  // follow before a new brace closes it.
  line.back() = ',';
  json::write_string(line, key2);
  line += ':';
  json::write_string(line, text2);
  line += '}';
  return line;
}

void LineWriter::write(std::string_view line) {
  // Held over the text, the newline and the flush, so that lines from two threads cannot mix.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qvr::shell::testhost
