#include "common/run_command.h"

#include <sys/wait.h>

#include <cstdio>

CommandResult run_command(const std::string &command_line) {
  CommandResult r{-1, {}};
  FILE *p = popen(command_line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
