#include "app/config/config.h"

#include <cstring>

#include "app/logger.h"
#include "app/printer/ctrl.h"
#include "app/road/gizmoio.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "bsp/xprint.h"

namespace {

// Tables that are missing point here, so every reader meets its end marker at once.
const uint8_t empty_table[4] = {0, 0, 0, 0};
uint32_t loads;

struct mapped_table {
  const uint8_t *ptr = empty_table;
  uint32_t len = 0;
};

config_t loaded_config;
mapped_table ctrl_table;
mapped_table data_table;
mapped_table trigger_table;
char current_config_id[CONFIG_ID_TEXT_SIZE];

template <size_t N>
constexpr void set_text(xwchar_t (&field)[N], const char *text) {
  for (size_t i = 0; i + 1 < N && text[i]; ++i) field[i] = static_cast<xwchar_t>(text[i]);
}

config_t make_default_config() {
  config_t c{};
  c.lineTerm = 0x0A;
  c.timeTrig = 512;
  c.switches = 0xFFFF;
  c.parseOpts = 0x00FD;
  c.decimal = '.';
  c.thou = ',';
  set_text(c.dummy, "d*N");
  set_text(c.stockfield, "s");
  set_text(c.descfield, "d");
  set_text(c.amountfield, "a");
  set_text(c.quantityfield, "q");
  c.headgap = 3;
  set_text(c.prodLayout, "d*N");
  c.teargap = 6;
  c.smartcutmin = 10;
  return c;
}

// A text field of the packed record, cut to end in a NUL inside its array.
template <size_t N>
void read_text(const uint8_t *p, size_t offset, xwchar_t (&field)[N]) {
  for (size_t i = 0; i < N; ++i) field[i] = get_le16(p + offset + 2 * i);
  field[N - 1] = 0;
}

template <size_t N>
void read_bytes(const uint8_t *p, size_t offset, uint8_t (&field)[N]) {
  std::memcpy(field, p + offset, N);
}

const char *file_name(const char *primary, const char *secondary, bool aux) { return aux ? secondary : primary; }

mapped_table map_table(const char *path) {
  romfs_data_t data;
  if (romfs_mmap(path, &data) != 0) return {};
  return {static_cast<const uint8_t *>(data.ptr), data.len};
}

// Enough of a record's code to tell it by: its first bytes in hex.
constexpr int CODE_SHOWN = 8;
constexpr int CODE_TEXT_SIZE = CODE_SHOWN * 3 + 3;
// A damaged table may have many such records: the first few are named.
constexpr int FAULTS_NAMED = 5;

// Which kind of record a check of a table logs: those that refuse the
// image, or those left out of a table that is loaded.
struct table_check {
  const char *name;
  bool misreads;
  int faults;
};

void log_fault(const ctrl_record_fault &f, void *context) {
  auto *check = static_cast<table_check *>(context);
  if (f.misreads != check->misreads || check->faults++ >= FAULTS_NAMED) return;
  char code[CODE_TEXT_SIZE] = "";
  const int shown = f.record->codesize < CODE_SHOWN ? f.record->codesize : CODE_SHOWN;
  const auto append = [&code](const char *fmt, uint8_t byte) {
    const auto at = static_cast<int>(std::strlen(code));
    xprint_snf(code + at, CODE_TEXT_SIZE - at, fmt, byte);
  };
  for (int i = 0; i < shown; ++i) append(i ? " %02X" : "%02X", f.record->code[i]);
  if (shown < f.record->codesize) append(" ..", 0);
  logger_error("control table %s record %d (code %s) at byte %lu: %s %u needs %lu bytes, more than the %lu of %s%s",
               check->name, f.index, code, f.offset, f.field, f.value, f.bytes, f.room, f.holder,
               f.misreads ? ""
                          : ": left out, the POS's sequence is taken whole and neither sent on nor answered; the "
                            "rest of the table is in force");
}

// Logs the records of one kind; the number of records that misread the stream.
int check_table(const char *name, const uint8_t *table, uint32_t len, bool misreads) {
  table_check check{name, misreads, 0};
  const int misread = ctrl_check_table(table, len, log_fault, &check);
  if (check.faults > FAULTS_NAMED)
    logger_error("control table %s: %d more counts that cannot be held", name, check.faults - FAULTS_NAMED);
  return misread;
}

}  // namespace

const config_t default_config = make_default_config();
const config_t *config = &default_config;

void config_parse_record(const uint8_t *p, config_t *c) {
  c->lineTerm = p[0];
  c->timeTrig = get_le16(p + 1);
  c->flowPolicy = p[3];
  c->switches = get_le16(p + 4);
  c->killVps = p[6];
  c->parseOpts = get_le16(p + 7);
  c->decimal = p[9];
  c->thou = p[10];
  c->copies = p[11];
  c->timezone = static_cast<int16_t>(get_le16(p + 12));
  read_text(p, 14, c->dummy);
  read_text(p, 142, c->stockfield);
  read_text(p, 162, c->descfield);
  read_text(p, 182, c->amountfield);
  read_text(p, 202, c->quantityfield);
  c->headgap = p[222];
  read_bytes(p, 223, c->scanner_prefix);
  c->scanner_prefix[sizeof c->scanner_prefix - 1] = 0;
  read_text(p, 233, c->scanner_formats);
  c->journal_prod = get_le16(p + 361);
  c->journal_vend = get_le16(p + 363);
  read_text(p, 365, c->prodLayout);
  c->teargap = p[1389];
  read_bytes(p, 1390, c->smartcuttrig);
  if (c->smartcuttrig[0] > sizeof c->smartcuttrig - 1) c->smartcuttrig[0] = sizeof c->smartcuttrig - 1;
  c->smartcutmin = p[1518];
  read_text(p, 1519, c->activewindowexp);
}

void config_init() {
  config = &default_config;
  ctrl_table = data_table = trigger_table = mapped_table{};
  std::strcpy(current_config_id, "0");
}

uint32_t config_generation() { return loads; }

void config_load() {
  ++loads;
  bool aux = secondary_slave();
  config_init();

  romfs_data_t system;
  if (romfs_mmap(file_name("/system.rfs", "/aux_system.rfs", aux), &system) == 0 &&
      system.len >= CONFIG_RECORD_SIZE) {
    config_parse_record(static_cast<const uint8_t *>(system.ptr), &loaded_config);
    config = &loaded_config;
  }
  const char *control = file_name("/control.rfs", "/aux_control.rfs", aux);
  ctrl_table = map_table(control);
  check_table(control, ctrl_table.ptr, ctrl_table.len, false);
  data_table = map_table(file_name("/data.rfs", "/aux_data.rfs", aux));
  trigger_table = map_table(file_name("/trigger.rfs", "/aux_trigger.rfs", aux));

  romfs_data_t id;
  int32_t config_number = 0;
  if (romfs_mmap("/configid.rfs", &id) == 0 && id.len >= 4)
    config_number = static_cast<int32_t>(get_le32(static_cast<const uint8_t *>(id.ptr)));
  xprint_snf(current_config_id, sizeof current_config_id, "%ld", config_number);
}

bool config_check_image(const void *image, uint32_t len) {
  int misread = 0;
  for (const char *name : {"/control.rfs", "/aux_control.rfs"}) {
    romfs_data_t file;
    if (romfs_find(image, len, name, &file) == 0)
      misread += check_table(name, static_cast<const uint8_t *>(file.ptr), file.len, true);
  }
  return misread == 0;
}

const char *config_id() { return current_config_id; }
const uint8_t *config_ctrl() { return ctrl_table.ptr; }
uint32_t config_ctrlsize() { return ctrl_table.len; }
const uint8_t *config_datablks() { return data_table.ptr; }
uint32_t config_datablks_size() { return data_table.len; }
const uint8_t *config_trigger() { return trigger_table.ptr; }
uint32_t config_trigger_size() { return trigger_table.len; }

// A pair that runs past the end of the file is not taken; reading goes on
// after the length byte whose count ran past it.
void config_load_pp_filter(config_filter_pair_f take) {
  romfs_data_t file;
  if (romfs_mmap("/filter.rfs", &file) != 0) return;
  const auto *p = static_cast<const uint8_t *>(file.ptr);
  const uint32_t len = file.len;
  for (uint32_t at = 0; at < len;) {
    const uint32_t match_len = p[at];
    const uint32_t replace_at = at + 1 + match_len;
    if (replace_at >= len) {
      at = at + 1;
      continue;
    }
    const uint32_t replace_len = p[replace_at];
    if (replace_at + 1 + replace_len > len) {
      at = replace_at + 1;
      continue;
    }
    take(p + at + 1, static_cast<int>(match_len), p + replace_at + 1, static_cast<int>(replace_len));
    at = replace_at + 1 + replace_len;
  }
}
