// tavoly-config-image OUT: writes a stored configuration image for an 80 mm
// ESC/POS receipt printer (its control table and code page 437), as the
// engine keeps it in data/config.img; ./run gives it to the terminal. The
// image carries its number and the printer's name, which the engine
// reports to the host and prints in its settings.
#include <cstdio>
#include <fstream>
#include <string>

#include "common/bytes.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "imagebuild/imagebuild.h"
#include "imagebuild/output_argument.h"

namespace {
constexpr char kUsage[] = "usage: tavoly-config-image OUT\n";
// The version the stored image is known by, and the number inside it.
constexpr uint32_t kConfigNumber = 1;
constexpr char kPrinterName[] = "ESC/POS 80mm";
}  // namespace

int main(int argc, char **argv) {
  if (const int status = imagebuild::check_output_argument(argc, argv, kUsage); status >= 0) return status;
  const std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                                     {"/um_437", escpos::pc437_map_table()},
                                                     {"/configid.rfs", le32_bytes(kConfigNumber)},
                                                     {"/params.rfs", config_files::params_file({{"_printer", kPrinterName}})}});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << imagebuild::stored_config(image, kConfigNumber);
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavoly-config-image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
