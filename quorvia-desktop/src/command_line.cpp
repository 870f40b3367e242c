#include "command_line.hpp"

#include <CLI/CLI.hpp>

namespace qvr::desktop_program {

std::variant<DesktopOptions, int> parse_desktop_command_line(int argc, const char* const* argv) {
  DesktopOptions options;
  std::string data_folder;
  CLI::App app("Opens the reporting program's window, or serves its local API on the loopback interface alone.",
               "quorvia-desktop");
  app.add_option("--data-folder", data_folder, "the folder of the program's data (default: the user's data folder)");
  app.add_flag("--headless", options.headless, "open no window: serve the local API only");
  tabrix::server::add_serving_options(app, options.serving, "local API");
  // What is not an option of the program is the shell's: files, and the start-at-sign-in flag,
  // which counts only written whole, and any other argument beginning with "-", which the shell
  // drops. Refusing those would end a second launch before it reached the running copy.
  app.allow_extras();
  app.footer(
      "FILE...      report files to open: every other argument that does not begin with \"-\"\n"
      "--autostart  started at sign-in: stay in the tray when scheduled refreshes run (exactly so written)\n"
      "Other arguments that begin with \"-\" are ignored.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.count("--data-folder") > 0) options.data_folder = std::filesystem::path(data_folder);
  options.command_line.emplace_back(argc > 0 ? argv[0] : "quorvia-desktop");
  for (std::string& argument : app.remaining()) options.command_line.push_back(std::move(argument));
  return options;
}

std::optional<std::string> no_window_reason(const DesktopOptions& options, const platform::EnvironmentLookup& environment) {
  if (options.headless) return "--headless";
  const auto named = [&](std::string_view name) {
    const std::optional<std::string> value = environment(name);
    return value && !value->empty();
  };
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return "DISPLAY and WAYLAND_DISPLAY are not set";
  return std::nullopt;
}

std::string no_window_line(std::string_view reason) {
  return "quorvia-desktop: no window: " + std::string(reason) + "; serving the local API only\n";
}

}  // namespace qvr::desktop_program
