#pragma once
// The JSON lines the test host writes on standard output after its three start lines, and the
// one writer that keeps each line whole. The lines are the header comment of main.cpp's forms.
//
// Every JSON text a line carries (an answer, an event's payload, a channel message) is spliced in
// as the program made it, byte for byte, so that a test can compare it with what the same call
// answers in process.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell::testhost {

/// {"id":ID,"status":S,"json":TEXT} or, for bytes, {"id":ID,"status":200,"base64":"…"}; `id` is
/// the JSON text of the call's "id", spliced in.
[[nodiscard]] std::string answer_line(std::string_view id, int status, const IpcAnswer& answer);
/// {"event":NAME,"payload":TEXT}
[[nodiscard]] std::string event_line(std::string_view name, std::string_view payload);
/// {"channel":N,"webview":LABEL,"message":TEXT}
[[nodiscard]] std::string channel_line(std::string_view webview, std::uint64_t channel, std::string_view message);
/// {"action":ACTION,"label":LABEL}, or with the text under `key` instead of a label.
[[nodiscard]] std::string action_line(std::string_view action, std::string_view key, std::string_view text);
/// The same with a second member: {"action":A,KEY:TEXT,KEY2:TEXT2}.
[[nodiscard]] std::string action_line(std::string_view action, std::string_view key, std::string_view text,
                                      std::string_view key2, std::string_view text2);

/// Standard output, one whole line at a time from any thread, each flushed at once.
class LineWriter {
 public:
  void write(std::string_view line);

 private:
  std::mutex mutex_;
};

}  // namespace qvr::shell::testhost
