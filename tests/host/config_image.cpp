// tavoly-config-image OUT: writes a stored configuration image for an 80 mm
// ESC/POS receipt printer (its control table and code page 437), as the
// engine keeps it in data/config.img; ./run gives it to the terminal.
#include <cstdio>
#include <fstream>
#include <string>

#include "common/escpos_table.h"
#include "imagebuild/imagebuild.h"
#include "imagebuild/output_argument.h"

namespace {
constexpr char kUsage[] = "usage: tavoly-config-image OUT\n";
}

int main(int argc, char **argv) {
  if (const int status = imagebuild::check_output_argument(argc, argv, kUsage); status >= 0) return status;
  const std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                                     {"/um_437", escpos::pc437_map_table()}});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << imagebuild::stored_config(image, 1);
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavoly-config-image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
