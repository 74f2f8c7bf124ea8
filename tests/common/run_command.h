// Runs a shell command line and collects its standard output and exit status.
#pragma once

#include <string>

struct CommandResult {
  int status;  // exit status, -1 when the command did not exit normally
  std::string out;
};

CommandResult run_command(const std::string &command_line);
