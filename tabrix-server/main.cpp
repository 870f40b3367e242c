// The runnable server (program.hpp).
#include <variant>

#include "tabrix-server/program.hpp"

// Ends with the parser's status when parsing settles the run, help included; otherwise serves and
// returns that status.
int main(int argc, char** argv) {
  auto parsed = tabrix::server::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return tabrix::server::run_program(std::get<tabrix::server::ProgramOptions>(parsed));
}
