#include "common/escpos_table.h"

#include "common/bytes.h"

namespace escpos {

namespace {

constexpr uint8_t HT = 0x09, LF = 0x0A, FF = 0x0C, CR = 0x0D, DLE = 0x10, EOT = 0x04, ESC = 0x1B, FS = 0x1C,
                  GS = 0x1D;

constexpr uint8_t FEEDS = CTRL_FEEDS, REPLACE = CTRL_REPLACE, AT_ONCE = CTRL_PASS_AT_ONCE, PRINTS = CTRL_PRINTS,
                  DEACTIVATED = CTRL_WHILE_DEACTIVATED, NOT_OUT = CTRL_NOT_FOR_OUTPUT;

// {replybytes, replyflags, ASBmask, ASBtest, paperoutmask, paperlowmask, errormask, defvalue}
constexpr ctrlstatrec DLE_EOT_PRINTER = {1, STAT_POLL, 0, 0, 0, 0, 0x08, 0x12};
constexpr ctrlstatrec DLE_EOT_OFFLINE = {1, STAT_POLL, 0, 0, 0x20, 0, 0x40, 0x12};
constexpr ctrlstatrec DLE_EOT_ERROR = {1, STAT_POLL, 0, 0, 0, 0, 0x68, 0x12};
constexpr ctrlstatrec DLE_EOT_PAPER = {1, STAT_POLL, 0, 0, 0x60, 0x0C, 0, 0x12};
constexpr ctrlstatrec GS_R_PAPER = {1, STAT_POLL | STAT_NO_CACHE, 0, 0, 0x0C, 0x03, 0, 0};
constexpr ctrlstatrec GS_I_FAKE = {1, STAT_FAKE, 0, 0, 0, 0, 0, 0};
// Automatic status back: four bytes, the first of the form 0xx1xx00.
constexpr ctrlstatrec ASB_DEFINITION = {4, STAT_AUTOMATIC, 0x93, 0x10, 0x0C0000, 0x030000, 0x6C08, 0};

std::vector<Command> build_receipt_printer_commands() {
  std::vector<Command> t = {
      // name                          action          flags              method         extra code                 replacement
      {"LF print and feed",            acfeed,         FEEDS | PRINTS,    scnone,        0, {LF}},
      {"CR carriage return",           acignore,       0,                 scnone,        0, {CR}},
      {"HT horizontal tab",            acposition,     0,                 scnone,        0, {HT}},
      {"FF print and return",          acfeed,         FEEDS | PRINTS,    scnone,        0, {FF}},
      {"ESC @ initialise",             acignore,       0,                 scnone,        0, {ESC, '@'}},
      {"ESC ! n print mode",           acignore,       0,                 scnone,        1, {ESC, '!'}},
      {"ESC E n emphasised",           acignore,       0,                 scnone,        1, {ESC, 'E'}},
      {"ESC - n underline",            acignore,       0,                 scnone,        1, {ESC, '-'}},
      {"ESC a n justification",        acignore,       0,                 scnone,        1, {ESC, 'a'}},
      {"ESC d n feed n lines",         acfeed,         FEEDS | PRINTS,    scnone,        1, {ESC, 'd'}},
      {"ESC J n feed n dots",          acfeed,         FEEDS | PRINTS,    scnone,        1, {ESC, 'J'}},
      {"ESC t n code page",            acselectpage,   0,                 scnone,        1, {ESC, 't'}},
      {"ESC R n region",               acselectregion, 0,                 scnone,        1, {ESC, 'R'}},
      {"ESC p m t1 t2 drawer kick",    acdrawerkick,   0,                 scnone,        3, {ESC, 'p'}},
      // The bit-image mode is part of the code: 8-dot modes carry nL + 256 nH
      // data bytes, 24-dot modes three times that.
      {"ESC * 0 nL nH 8-dot single",   acprintdata,    PRINTS,            sclh,          2, {ESC, '*', 0}},
      {"ESC * 1 nL nH 8-dot double",   acprintdata,    PRINTS,            sclh,          2, {ESC, '*', 1}},
      {"ESC * 32 nL nH 24-dot single", acprintdata,    PRINTS,            sc3lh,         2, {ESC, '*', 32}},
      {"ESC * 33 nL nH 24-dot double", acprintdata,    PRINTS,            sc3lh,         2, {ESC, '*', 33}},
      {"ESC = 1 printer selected",     acactivate,     0,                 scnone,        0, {ESC, '=', 1}},
      {"ESC = 2 display selected",     acdeactivate,   0,                 scnone,        0, {ESC, '=', 2}},
      {"ESC @ display initialise",     acignore,       DEACTIVATED,       scnone,        0, {ESC, '@'}},
      {"GS ! n character size",        acignore,       0,                 scnone,        1, {GS, '!'}},
      {"GS B n reverse",               acignore,       0,                 scnone,        1, {GS, 'B'}},
      {"GS h n barcode height",        acignore,       0,                 scnone,        1, {GS, 'h'}},
      {"GS w n barcode width",         acignore,       0,                 scnone,        1, {GS, 'w'}},
      {"GS H n HRI position",          acignore,       0,                 scnone,        1, {GS, 'H'}},
      {"GS f n HRI font",              acignore,       0,                 scnone,        1, {GS, 'f'}},
      {"GS ( k pL pH cn fn .. QR",     acprintdata,    PRINTS,            sclh,          2, {GS, '(', 'k'}},
      {"GS v 0 m xL xH yL yH raster",  acprintdata,    PRINTS,            sclhxlh,       5, {GS, 'v', '0'}},
      {"GS V m [n] cut",               accut,          0,                 sc1moreonmask, 1, {GS, 'V'},  {}, std::nullopt, 0x40, 0x40},
      {"FS p n m NV logo",             acprintdata,    PRINTS,            scEpsonNV,     2, {FS, 'p'}},
      {"FS & Kanji on",                acJISEnable,    0,                 scnone,        0, {FS, '&'}},
      {"FS . Kanji off",               acJISDisable,   0,                 scnone,        0, {FS, '.'}},
      {"FS C 0 JIS",                   acselectJIS,    0,                 scnone,        0, {FS, 'C', 0}},
      {"FS C 1 Shift-JIS",             acselectSJIS,   0,                 scnone,        0, {FS, 'C', 1}},
      {"DLE EOT 1 printer status",     acStatus,       AT_ONCE,           scnone,        0, {DLE, EOT, 1}, {}, DLE_EOT_PRINTER},
      {"DLE EOT 2 offline cause",      acStatus,       AT_ONCE,           scnone,        0, {DLE, EOT, 2}, {}, DLE_EOT_OFFLINE},
      {"DLE EOT 3 error cause",        acStatus,       AT_ONCE,           scnone,        0, {DLE, EOT, 3}, {}, DLE_EOT_ERROR},
      {"DLE EOT 4 paper sensor",       acStatus,       AT_ONCE,           scnone,        0, {DLE, EOT, 4}, {}, DLE_EOT_PAPER},
      {"GS r n status",                acStatus,       AT_ONCE,           scnone,        1, {GS, 'r'},     {}, GS_R_PAPER},
      {"GS a n status back enable",    acignore,       0,                 scnone,        1, {GS, 'a'}},
      {"GS I 1 model (answered here)", acStatus,       AT_ONCE | REPLACE, scnone,        0, {GS, 'I', 1},  {0x20}, GS_I_FAKE},
      // Commands the engine sends itself; the POS forms above come first, so
      // these never frame anything.
      {"ESC t page (engine)",          acselectpage,   REPLACE,           scnone,        0, {ESC, 't'},  {ESC, 't', 0xFF}},
      {"ESC R region (engine)",        acselectregion, REPLACE,           scnone,        0, {ESC, 'R'},  {ESC, 'R', 0xFF}},
      {"GS V 66 0 cut (engine)",       accut,          REPLACE,           scnone,        0, {GS, 'V'},   {GS, 'V', 66, 0}},
      // No code: a definition only, never a sequence.
      {"automatic status back",        acconfig,       NOT_OUT,           scnone,        0, {},          {}, ASB_DEFINITION},
  };
  // Barcodes: m 0..6 end at a NUL, m 65..73 carry their length n.
  for (uint8_t m = 0; m <= 6; ++m)
    t.push_back({"GS k m .. NUL barcode", acprintdata, PRINTS, scNULL, 0, {GS, 'k', m}});
  for (uint8_t m = 65; m <= 73; ++m)
    t.push_back({"GS k m n .. barcode", acprintdata, PRINTS, scn, 1, {GS, 'k', m}});
  return t;
}

}  // namespace

std::string pack(const Command &c) {
  std::string r(CTRL_RECORD_HEADER_SIZE, '\0');
  r[0] = static_cast<char>(c.action);
  r[1] = static_cast<char>(c.flags | (c.status ? CTRL_HAS_STATUS : 0));
  r[2] = static_cast<char>(c.method);
  put_le16_at(r, 3, c.extra);
  r[5] = static_cast<char>(c.code.size());
  r[6] = static_cast<char>(c.replacement.size());
  r += text(c.code) + text(c.replacement);
  if (c.method == sc1moreonmask) r += text({c.mask, c.test});
  if (c.status) {
    const ctrlstatrec &s = *c.status;
    r += text({s.replybytes, s.replyflags, s.ASBmask, s.ASBtest});
    for (uint32_t v : {s.paperoutmask, s.paperlowmask, s.errormask, s.defvalue}) r += le32_bytes(v);
  }
  return r;
}

std::string pack(const std::vector<Command> &commands) {
  std::string table;
  for (const Command &c : commands) table += pack(c);
  return table;
}

const std::vector<Command> &receipt_printer_commands() {
  static const std::vector<Command> commands = build_receipt_printer_commands();
  return commands;
}

std::string receipt_printer_table() {
  return pack(receipt_printer_commands()) + std::string(CTRL_RECORD_HEADER_SIZE, '\0');  // an end record
}

std::string map_table(uint16_t region, uint16_t page, uint16_t start, uint16_t flags,
                      const std::vector<uint16_t> &entries) {
  std::string t(12, '\0');
  put_le16_at(t, 0, region);
  put_le16_at(t, 2, page);
  put_le16_at(t, 4, start);
  put_le16_at(t, 6, static_cast<uint16_t>(start + entries.size() - 1));
  put_le16_at(t, 10, flags);
  for (uint16_t e : entries) {
    t += "  ";
    put_le16_at(t, t.size() - 2, e);
  }
  return t;
}

std::string char_table(uint16_t start, uint8_t format, const std::vector<CharEntry> &entries) {
  std::string t(5, '\0');
  put_le16_at(t, 0, start);
  put_le16_at(t, 2, static_cast<uint16_t>(start + entries.size() - 1));
  t[4] = static_cast<char>(format);
  for (const CharEntry &e : entries) t += text({e.first, e.second});
  return t;
}

std::string pc437_map_table() {
  std::vector<uint16_t> upper(128, 0);
  upper[0x00] = 0x00C7;  // Ç
  upper[0x01] = 0x00FC;  // ü
  upper[0x02] = 0x00E9;  // é
  return map_table(0xFFFF, 0, 0x80, 0, upper);
}

std::string pc437_char_table() { return char_table(0x00E9, 0x01, {{0, 0x82}}); }  // page form: page 0, 0x82

}  // namespace escpos
