// The command line of a tool that writes one image file: "--help" or "-h"
// prints the usage; anything but one name that does not look like an option
// is refused, so that a mistyped option never becomes a file.
#pragma once

#include <cstdio>
#include <string_view>

namespace imagebuild {

// -1 when the tool goes on with argv[1]; else the status to exit with.
inline int check_output_argument(int argc, char **argv, const char *usage) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 2 || first.empty() || first.starts_with('-')) {
    std::fputs(usage, stderr);
    return 2;
  }
  return -1;
}

}  // namespace imagebuild
