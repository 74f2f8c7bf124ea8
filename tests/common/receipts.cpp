#include "common/receipts.h"

#include <stdexcept>

namespace receipts {

using namespace std::string_view_literals;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string repeated(std::string_view pattern, size_t size) {
  if (pattern.empty()) throw std::invalid_argument("an image pattern takes at least one byte");
  std::string data;
  data.reserve(size);
  for (size_t i = 0; i < size; ++i) data.push_back(pattern[i % pattern.size()]);
  return data;
}

// GS ( k for a QR code (cn 49), with its function byte and parameters.
std::string qr_function(int fn, std::string_view parameters) {
  size_t p = parameters.size() + 2;
  return bytes({0x1D, '(', 'k', static_cast<int>(p & 0xFF), static_cast<int>(p >> 8), 49, fn}) +
         std::string(parameters);
}

}  // namespace

std::string esc_init() { return bytes({0x1B, '@'}); }
std::string align(Align a) { return bytes({0x1B, 'a', static_cast<int>(a)}); }
std::string bold(bool on) { return bytes({0x1B, 'E', on ? 1 : 0}); }
std::string print_mode(uint8_t mode) { return bytes({0x1B, '!', mode}); }
std::string text_line(std::string_view text) { return std::string(text) + '\n'; }

std::string columns(std::string_view name, std::string_view price, int width) {
  size_t gap = name.size() + price.size() < static_cast<size_t>(width) ? width - name.size() - price.size() : 1;
  return std::string(name) + std::string(gap, ' ') + std::string(price);
}

std::string rule(int width) { return text_line(std::string(static_cast<size_t>(width), '-')); }

std::string raster_image(int width_dots, int height, std::string_view pattern) {
  int row_bytes = (width_dots + 7) / 8;
  return bytes({0x1D, 'v', '0', 0, row_bytes & 0xFF, row_bytes >> 8, height & 0xFF, height >> 8}) +
         repeated(pattern, static_cast<size_t>(row_bytes) * height);
}

std::string column_image(int columns, std::string_view pattern) {
  return bytes({0x1B, '*', 33, columns & 0xFF, columns >> 8}) + repeated(pattern, static_cast<size_t>(columns) * 3);
}

std::string barcode_ean13(std::string_view digits) {
  if (digits.size() != 13) throw std::invalid_argument("EAN-13 takes 13 digits");
  return bytes({0x1D, 'h', 80, 0x1D, 'w', 2, 0x1D, 'H', 2, 0x1D, 'k', 67, 13}) + std::string(digits);
}

std::string qr_code(std::string_view data) {
  return qr_function(65, bytes({50, 0})) +    // model 2
         qr_function(67, bytes({6})) +        // module size 6 dots
         qr_function(69, bytes({49})) +       // error correction M
         qr_function(80, std::string("0").append(data)) +  // store the data
         qr_function(81, "0");                // print it
}

std::string feed(int lines) { return bytes({0x1B, 'd', lines}); }
std::string partial_cut(int feed_lines) { return bytes({0x1D, 'V', 66, feed_lines}); }
std::string status_poll_dle_eot(int n) { return bytes({0x10, 0x04, n}); }
std::string status_poll_gs_r(int n) { return bytes({0x1D, 'r', n}); }
std::string enable_asb(uint8_t categories) { return bytes({0x1D, 'a', categories}); }
std::string drawer_kick() { return bytes({0x1B, 'p', 0, 25, 250}); }

std::string sample_receipt() {
  return esc_init() + align(Align::center) + print_mode(0x30) + text_line("CORNER SHOP") + print_mode(0) +
         text_line("High Street 12") + align(Align::left) + text_line("") +
         text_line("2026-12-14 09:41      Till 3") + rule(32) + text_line(columns("Milk 1L", "1.15", 31)) +
         text_line(columns("Bread", "2.40", 31)) + text_line(columns("2 x Apples @ 0.45", "0.90", 31)) + rule(32) +
         bold(true) + columns("TOTAL", "4.45", 31) + bold(false) + text_line("") +
         text_line(columns("Cash", "5.00", 31)) + text_line(columns("Change", "0.55", 31)) + text_line("") +
         align(Align::center) + text_line("Thank you for shopping!") + align(Align::left) + std::string(3, '\n') +
         partial_cut(0);
}

namespace {

std::string shop_header() {
  return esc_init() + align(Align::center) + print_mode(0x30) + text_line("GREEN GROCER") + print_mode(0) +
         text_line("Market Square 4, Springfield") + text_line("VAT 123 456 789") + align(Align::left) +
         text_line("") + text_line(columns("2027-03-02 17:05", "Till 2  Op 14")) + rule();
}

std::string totals(std::string_view total, std::string_view paid, std::string_view change) {
  return rule() + bold(true) + print_mode(0x10) + columns("TOTAL", total, columns_80mm) + print_mode(0) + bold(false) +
         text_line("") + text_line(columns("Card", paid)) + text_line(columns("Change", change));
}

}  // namespace

std::string plain_receipt() {
  return shop_header() + text_line(columns("Tomatoes 1kg", "2.49")) + text_line(columns("Basil", "1.20")) +
         text_line(columns("Olive oil 0.5L", "6.90")) + totals("10.59", "10.59", "0.00") + feed(2) +
         align(Align::center) + text_line("Thank you, see you soon") + feed(4) + bytes({0x1D, 'V', 0});
}

std::string receipt(const std::vector<std::string> &lines) {
  std::string r;
  for (const auto &l : lines) r += text_line(l);
  return r + partial_cut(0);
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

std::string logo_receipt() {
  return esc_init() + align(Align::center) + raster_image(384, 96, "\x00\x3C\x7E\xFF\xFF\x7E\x3C\x00"sv) +
         shop_header() + text_line(columns("Coffee beans 1kg", "14.90")) + text_line(columns("Milk 1L", "1.15")) +
         totals("16.05", "20.00", "3.95") + align(Align::center) + text_line("Loyalty card") +
         barcode_ean13("4006381333931") + text_line("") + text_line("Tell us how we did") +
         qr_code("https://survey.example/r/2027-03-02/2/0451") + feed(3) + partial_cut(3);
}

std::string polled_receipt() {
  std::string job = status_poll_dle_eot(1) + status_poll_dle_eot(2) + status_poll_dle_eot(3) +
                    status_poll_dle_eot(4) + shop_header();
  job += text_line(columns("Bread", "2.40")) + text_line(columns("Butter", "1.99"));
  job += status_poll_dle_eot(4);  // paper check before the totals
  job += totals("4.39", "5.00", "0.61") + drawer_kick() + feed(3) + partial_cut(0);
  job += status_poll_dle_eot(1);  // drawer check after the kick
  return job;
}

std::string long_receipt() {
  std::string job = shop_header();
  for (int i = 1; i <= 60; ++i) {
    std::string price = std::to_string(i % 9) + "." + std::to_string(10 + i * 7 % 90);
    job += text_line(columns("Article " + std::to_string(1000 + i) + " assorted goods", price));
  }
  job += totals("289.10", "300.00", "10.90") + align(Align::center) +
         column_image(dots_80mm / 2, "\xFF\x10\x04\x01\x00\x1D"sv) + text_line("") + feed(4) + partial_cut(0);
  return job;
}

std::vector<Named> all_receipts() {
  return {{"sample", sample_receipt()},
          {"plain", plain_receipt()},
          {"logo", logo_receipt()},
          {"polled", polled_receipt()},
          {"long", long_receipt()}};
}

}  // namespace receipts
