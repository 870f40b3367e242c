// qvr-shell-testhost: the desktop shell without a window, for tests and for the front end in a
// headless browser. Never installed.
//
//   qvr-shell-testhost DATA_FOLDER [--config FILE]
//
// It starts as the headless program does (tabrix-server/program_extension.hpp: the local API on a
// port the system chooses, the desktop state over DATA_FOLDER's "settings.json", the scheduled libraries),
// starts the cloud proxy after the local API (the configuration's cloud bases and mode, else the
// program's own; its port is in "host_info"), registers the shell's `App` over the fake window
// system of shell-testing (its "main" window open) and serves the front end. FILE is the start configuration (start_config.hpp). Standard
// output begins with three lines:
//   url: http://127.0.0.1:{port}
//   launch key: {key}
//   pages: http://127.0.0.1:{pages port}
// The pages' origin is the first origin the local API and the cloud proxy let call them, and the
// one the desktop state presents; the configuration's `pageOrigin` comes second.
//
// Standard input: one IPC call per line,
//   {"id":ID,"cmd":NAME,"args":{…},"window":LABEL}
//   {"id":ID,"cmd":NAME,"body64":"…","headers":{"x-qvr-path":"…"},"window":LABEL}
// or a second launch of the program handing its command line (its own path first) to this copy,
//   {"id":ID,"launch":["quorvia-desktop","/tmp/a.qvrr"]}
// answered {"id":ID,"status":200,"json":null} once the window system has been told.
// ID is any JSON value and comes back as it was given; "args" defaults to {}, "window" (the
// calling window and web view) to "main"; "body64" is the raw body in standard base64, for the
// commands that take a file. Calls run one at a time, as the window system hands them over.
//
// Standard output after the start lines: one JSON line per happening, in the order it happened.
//   {"id":ID,"status":200,"json":TEXT}       a JSON answer, TEXT spliced in byte for byte
//   {"id":ID,"status":200,"base64":"…"}      a byte answer
//   {"id":ID,"status":400,"json":TEXT}       a failure: the CmdError object or a JSON string
//   {"id":ID,"status":404,"json":"Command NAME not found"}
//   {"event":NAME,"payload":TEXT}            an event to every web view
//   {"channel":N,"webview":LABEL,"message":TEXT}
//   {"action":"make_window","label":LABEL,"url":URL}
//   {"action":A,"label":LABEL}               A: show_window, hide_window, unminimize_window,
//                                            focus_window, print_window
//   {"action":"set_tray_tooltip","text":…}, {"action":"open_url","url":…},
//   {"action":"show_message_dialog","message":…}, {"action":"request_exit","code":"N"}
// A line that is not a call is answered with status 400 and the reason as a JSON string.
// The HTTP side (pages.hpp) answers calls with the same statuses and texts, to callers that
// present what the local API asks of its own (the launch key, an allowed origin, this host's name);
// standard input is the test's own and is asked for nothing.
//
// The host ends when its standard input ends, on SIGINT or SIGTERM, and when the shell asks it
// to exit: status 0 once the local API has shut down; 1 when the start fails. A browser sign-in
// under way ends with it.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "frontend_assets.hpp"
#include "host.hpp"
#include "start_config.hpp"
#include "tabrix-server/program_extension.hpp"

int main(int argc, char** argv) {
  namespace testhost = qvr::shell::testhost;
  std::string data_folder;
  std::string config_path;
  CLI::App cli("Runs the desktop shell without a window, driven by IPC calls on standard input and over HTTP.",
               "qvr-shell-testhost");
  cli.add_option("data-folder", data_folder, "the program's data folder")->required();
  cli.add_option("--config", config_path, "the start configuration, a JSON file");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  testhost::StartConfig config;
  if (!config_path.empty()) {
    auto read = testhost::read_start_config(config_path);
    if (!read) {
      std::fprintf(stderr, "qvr-shell-testhost: %s\n", read.error().c_str());
      return 1;
    }
    config = std::move(*read);
  }
  auto context = qvr::shell::build_shell_context_on_thread(qvr::shell::frontend_assets());
  if (!context) {
    std::fprintf(stderr, "qvr-shell-testhost: %s\n", context.error().c_str());
    return 1;
  }
  auto pages = testhost::listen_on_loopback();
  if (!pages) {
    std::fprintf(stderr, "qvr-shell-testhost: %s\n", pages.error().c_str());
    return 1;
  }
  tabrix::server::ProgramOptions options;
  options.data_folder = data_folder;
  options.serving.origins.push_back("http://127.0.0.1:" + std::to_string(pages->second));
  if (config.page_origin) options.serving.origins.push_back(*config.page_origin);
  auto host = std::make_shared<testhost::Host>(std::move(config), std::move(*context), pages->first, options.serving.origins);
  return tabrix::server::run_program(options, host->extension());
}
