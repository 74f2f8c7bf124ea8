#include "common/config_files.h"

#include "common/bytes.h"

#include <algorithm>

namespace config_files {


std::string data_file(const std::vector<Block> &blocks) {
  std::string out;
  for (const Block &b : blocks) {
    append_le16(out, b.id);
    append_le32(out, b.tag);
    append_le32(out, static_cast<uint32_t>(b.description.size() + b.content.size()));
    append_le16(out, 0);  // sizes the engine carries and never reads
    append_le16(out, 0);
    append_le16(out, static_cast<uint16_t>(b.description.size()));
    out.push_back(static_cast<char>(b.flags));
    append_le16(out, b.vendor);
    append_le16(out, b.product);
    out += b.description + b.content;
  }
  out.append(21, '\0');  // an id of 0 ends the table
  return out;
}

std::string guids_file(const std::vector<std::string> &guids) {
  std::string out;
  uint16_t id = 1;
  for (const std::string &g : guids) {
    append_le16(out, id++);
    std::string text = g.substr(0, 31);
    text.resize(32, '\0');
    out += text;
  }
  out.append(34, '\0');
  return out;
}

std::string params_file(const std::vector<std::pair<std::string, std::string>> &params) {
  std::string out;
  for (const auto &[name, value] : params) {
    out += name;
    out.push_back('\0');
    out += value;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

std::string system_file(const System &s) {
  // Offsets of the packed record.
  constexpr size_t RECORD_SIZE = 1647, TIME_TRIG = 1, PARSE_OPTS = 7, DECIMAL = 9, THOU = 10, DESC_FIELD = 162,
                   AMOUNT_FIELD = 182, QUANTITY_FIELD = 202, HEADGAP = 222, SCANNER_PREFIX = 223,
                   SCANNER_PREFIX_SIZE = 10, SCANNER_FORMATS = 233, PRODUCT_LAYOUT = 365, LAYOUT_CHARS = 512,
                   LABEL_CHARS = 10, PATTERN_CHARS = 64, TEARGAP = 1389, SMARTCUT_MIN = 1518, ACTIVE_WINDOW_EXP = 1519;
  std::string out(RECORD_SIZE, '\0');
  const auto put_text = [&out](size_t at, const std::u16string &text, size_t chars) {
    for (size_t i = 0; i < text.size() && i + 1 < chars; ++i) put_le16_at(out, at + 2 * i, text[i]);
  };
  out[DECIMAL] = s.decimal;
  out[THOU] = s.thou;
  put_text(DESC_FIELD, s.desc_field, LABEL_CHARS);
  put_text(AMOUNT_FIELD, s.amount_field, LABEL_CHARS);
  put_text(QUANTITY_FIELD, s.quantity_field, LABEL_CHARS);
  put_text(PRODUCT_LAYOUT, s.product_layout, LAYOUT_CHARS);
  out[0] = static_cast<char>(s.line_term);
  put_le16_at(out, TIME_TRIG, s.time_trig);
  put_le16_at(out, PARSE_OPTS, s.parse_opts);
  out[HEADGAP] = static_cast<char>(s.headgap);
  out[TEARGAP] = static_cast<char>(s.teargap);
  out[SMARTCUT_MIN] = static_cast<char>(s.smartcut_min);
  out.replace(SCANNER_PREFIX, std::min(s.scanner_prefix.size(), SCANNER_PREFIX_SIZE), s.scanner_prefix, 0,
              SCANNER_PREFIX_SIZE);
  put_text(SCANNER_FORMATS, s.scanner_formats, PATTERN_CHARS);
  put_text(ACTIVE_WINDOW_EXP, s.activewindowexp, PATTERN_CHARS);
  return out;
}

}  // namespace config_files
