// POS print jobs as a POS program sends them to an 80 mm receipt printer,
// built from readable ESC/POS pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace receipts {

enum class Align : uint8_t { left = 0, center = 1, right = 2 };

constexpr int columns_80mm = 48;  // font A on 72 mm of paper
constexpr int dots_80mm = 576;

// Pieces.
std::string esc_init();                                            // ESC @
std::string align(Align a);                                        // ESC a n
std::string bold(bool on);                                         // ESC E n
std::string print_mode(uint8_t mode);                              // ESC ! n
std::string text_line(std::string_view text);                      // text and LF
// Name on the left, price ending at `width`, no LF.
std::string columns(std::string_view name, std::string_view price, int width = columns_80mm);
std::string rule(int width = columns_80mm);                        // a line of dashes
// Image data repeats `pattern` byte by byte.
std::string raster_image(int width_dots, int height, std::string_view pattern);  // GS v 0 0
std::string column_image(int columns, std::string_view pattern);  // ESC * 33: one 24-dot band
std::string barcode_ean13(std::string_view digits);                // GS h, GS w, GS H, GS k 67
std::string qr_code(std::string_view data);                        // GS ( k: model, size, level, store, print
std::string feed(int lines);                                       // ESC d n
std::string partial_cut(int feed_lines = 0);                       // GS V 66 n
std::string status_poll_dle_eot(int n);                            // DLE EOT n
std::string status_poll_gs_r(int n);                               // GS r n
std::string enable_asb(uint8_t categories);                        // GS a n
std::string drawer_kick();                                         // ESC p 0, pin 2, 50 ms on, 500 ms off

// Whole jobs.
std::string sample_receipt();       // samples/receipt.prn, byte for byte
std::string plain_receipt();        // text only: header, items, total, full cut
std::string logo_receipt();         // raster logo, EAN-13 loyalty barcode, QR survey code
std::string polled_receipt();       // DLE EOT 1..4 polls between lines, drawer kick, partial cut
std::string long_receipt();         // a 60-item order with a column-image footer, several KiB

std::string receipt(const std::vector<std::string> &lines);  // each line, then a partial cut

// How often "needle" stands in "hay", without overlaps.
size_t count_of(const std::string &hay, const std::string &needle);

struct Named {
  const char *name;
  std::string bytes;
};
std::vector<Named> all_receipts();

}  // namespace receipts
