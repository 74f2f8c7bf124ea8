// sample-image OUT.img: writes the configuration image that the main job
// replays the sample receipt with: an ESC/POS control table for an 80 mm
// receipt printer and its code page 437 tables.
#include <cstdio>
#include <string>

#include "common/escpos_table.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "imagebuild/output_argument.h"

namespace {
constexpr char kUsage[] = "usage: sample-image OUT.img\n";
}

int main(int argc, char **argv) {
  if (const int status = imagebuild::check_output_argument(argc, argv, kUsage); status >= 0) return status;
  const std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                                     {"/um_pc437", escpos::pc437_map_table()},
                                                     {"/uc_pc437", escpos::pc437_char_table()}});
  if (!enginehost::write_file(argv[1], image)) {
    std::fprintf(stderr, "sample-image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
