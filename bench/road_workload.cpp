// Writes the print road's speed workloads for engine-replay: a stream of
// fixture receipts back to back, or the configuration image they run with.
//   road_workload image FILE
//   road_workload stream NAME[,NAME...] COUNT FILE
// NAME is a fixture receipt (sample, plain, logo, polled, long) or "raster",
// a job of raster images only; the names take turns until COUNT receipts.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/escpos_table.h"
#include "common/receipts.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace {

using namespace std::string_view_literals;

bool receipt_named(const std::string &name, std::string &bytes) {
  if (name == "raster") {
    bytes = receipts::esc_init() + receipts::raster_image(576, 120, "\x00\x3C\x7E\xFF\xFF\x7E\x3C\x00"sv) +
            receipts::raster_image(384, 48, "\x55\xAA"sv) + receipts::partial_cut(3);
    return true;
  }
  for (const receipts::Named &r : receipts::all_receipts()) {
    if (name == r.name) {
      bytes = r.bytes;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "image") {
    const std::string image = imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                                       {"/um_pc437", escpos::pc437_map_table()},
                                                       {"/uc_pc437", escpos::pc437_char_table()}});
    return enginehost::write_file(args[1], image) ? 0 : 1;
  }
  if (args.size() == 4 && args[0] == "stream") {
    std::vector<std::string> jobs;
    std::stringstream names(args[1]);
    for (std::string name; std::getline(names, name, ',');) {
      std::string bytes;
      if (!receipt_named(name, bytes)) {
        std::cerr << "road_workload: no receipt named " << name << "\n";
        return 2;
      }
      jobs.push_back(bytes);
    }
    const long count = std::strtol(args[2].c_str(), nullptr, 10);
    if (jobs.empty() || count <= 0) return 2;
    std::string stream;
    for (long i = 0; i < count; ++i) stream += jobs[static_cast<size_t>(i) % jobs.size()];
    return enginehost::write_file(args[3], stream) ? 0 : 1;
  }
  std::cerr << "usage: road_workload image FILE | road_workload stream NAME[,NAME...] COUNT FILE\n";
  return 2;
}
