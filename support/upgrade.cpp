#include "support/upgrade.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bsp/byteorder.h"
#include "bsp/crc.h"
#include "bsp/debug.h"
#include "bsp/file_replace.h"
#include "bsp/heap.h"
#include "bsp/romfs.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "net/net.h"
#include "support/stream.h"

namespace {

enum upgrade_state_t : uint8_t {
  S_IDLE = 0,
  S_START = 1,
  S_READ = 2,
  S_READ_WAIT = 3,
  S_WRITE = 4,
  S_WRITE_WAIT = 5,
  S_CHECK = 6,
  S_KILL_CFG = 7,
};

constexpr uint64_t CONFIG_FILE_MAX = UPGRADE_CONFIG_HEADER_SIZE + uint64_t{ROMFS_MAX_LENGTH};
constexpr uint32_t FCS_SIZE = 2;  // a host-program image ends in its complemented FCS-16
constexpr char TEMP_SUFFIX[] = ".part";
// What is wrong with an image, as the event log says it.
constexpr int FAULT_SIZE = 256;
// The bytes of a file's name that the log shows.
constexpr size_t NAME_SHOWN = 64;
constexpr char HOW_TO_GET_ONE[] =
    "the site controller sends one once the link to it is up (./run writes a sample one where there is no file)";

struct download_t {
  stream_id_t stream;
  upgrade_type_t type;
  uint32_t offset;
  uint32_t length;
  uint32_t asked;  // bytes the read in flight asked for
  uint32_t buf_cnt;
  uint8_t buf[UPGRADE_READ_SIZE];  // the last chunk
};

upgrade_state_t state;
timer_val_t table_tm;  // when the table was last asked for
uint32_t tm_period;
uint32_t local_track;
uint32_t read_id;
uint32_t tm_outs;
download_t download;
bool stream_open;
uint8_t *config_img;
uint32_t config_len;
uint8_t *firm_img;
uint32_t firm_len;
uint8_t *config_f_ptr;
uint32_t config_ver;
uint8_t config_new;
uint32_t stored_ver;  // of the image config_new announces, once downloaded here
uint8_t new_firmware;  // set by nothing: the host finds upgrade.exe itself
uint8_t force;
void (*app_lock_hook)();
upgrade_image_check_f image_check;
upgrade_error_log_f error_log;
char cfgname[SLAVE_PATH_MAX];
char upgname[SLAVE_PATH_MAX];

void free_images() {
  heap_free(config_img, HEAP_TAG);
  heap_free(firm_img, HEAP_TAG);
  config_img = firm_img = nullptr;
  config_len = firm_len = 0;
}

void release_config() {
  romfs_unmount();
  heap_free(config_f_ptr, HEAP_TAG);
  config_f_ptr = nullptr;
  config_ver = 0;
}

void end_download() {
  state = S_IDLE;
  tm_period = UPGRADE_TABLE_PERIOD_MS;
}

// Takes the image buffer of one download, replacing any prepared before.
bool prepare_download(stream_id_t unique, upgrade_type_t type, uint32_t length) {
  free_images();
  auto *img = static_cast<uint8_t *>(heap_alloc(length, HEAP_TAG));
  if (!img) return false;
  if (type == UPGRADE_TYPE_CONFIG) {
    config_img = img;
    config_len = length;
  } else {
    firm_img = img;
    firm_len = length;
  }
  download.stream = unique;
  download.type = type;
  download.offset = 0;
  download.length = length;
  download.buf_cnt = 0;
  state = S_START;
  slave_repoll();
  return true;
}

uint8_t *image() { return download.type == UPGRADE_TYPE_CONFIG ? config_img : firm_img; }

// Replaced whole: a failed write leaves the previous file and no partial one.
bool write_file(const char *path, const uint8_t *data, uint32_t len) {
  char temp[SLAVE_PATH_MAX + sizeof TEMP_SUFFIX];
  std::snprintf(temp, sizeof temp, "%s%s", path, TEMP_SUFFIX);
  const file_piece_t piece{data, len};
  int err = 0;
  switch (file_replace(path, temp, &piece, 1, &err)) {
    case FILE_REPLACED: return true;
    case FILE_NOT_OPENED: debug_write(0, "upgrade.c: Error opening %s %d\n", path, err); break;
    case FILE_NOT_WRITTEN: debug_write(0, "upgrade.c: Error writing %s %d\n", path, err); break;
  }
  return false;
}

// What is wrong with an image, in words that follow its name.
struct config_fault {
  char text[FAULT_SIZE] = "";
};

template <class... A>
bool fault(config_fault *f, const char *fmt, const A &...args) {
  xprint_snf(f->text, FAULT_SIZE, fmt, args...);
  return false;
}

// The event log's line for a stored file that cannot be used: the file,
// what is wrong with it, what the engine does meanwhile and where a good
// one comes from.
void log_unusable(const config_fault &f) {
  if (!error_log) return;
  const char *name = cfgname[0] ? cfgname : "data/config.img";
  if (config_f_ptr) {
    error_log("Configuration image %s %s: the image in use (version %08lx) stays until a valid one is there; %s",
              xprint_pack(name, f.text, upgrade_config_version(), HOW_TO_GET_ONE));
  } else {
    error_log("Configuration image %s %s: receipts pass unchanged until a valid image is there; %s",
              xprint_pack(name, f.text, HOW_TO_GET_ONE));
  }
}

// Where an image built wrong breaks its chain of files, with the file's
// name where it can be read.
bool broken_chain(config_fault *f, const romfs_fault_t &b) {
  const std::string_view name(b.name ? b.name : "", b.name ? std::strlen(b.name) : 0);
  const std::string_view shown = name.substr(0, NAME_SHOWN);
  switch (b.what) {
    case ROMFS_NODE_CUT:
      return fault(f, "does not hold together: file %lu at byte %lu of its image runs past the image's files, which end "
                   "at byte %lu", b.file, b.node, b.files_end);
    case ROMFS_NAME_UNENDED:
      return fault(f, "does not hold together: file %lu at byte %lu of its image has no name ended within its name field",
                   b.file, b.node);
    case ROMFS_DATA_PAST_END:
      return fault(f, "does not hold together: file %s at byte %lu of its image has %lu bytes of data, running past the "
                   "image's files, which end at byte %lu", shown, b.node, b.size, b.files_end);
    case ROMFS_NEXT_INSIDE:
      return fault(f, "does not hold together: file %s at byte %lu of its image puts the next file %lu bytes on, inside "
                   "its own data", shown, b.node, b.next);
    case ROMFS_NEXT_PAST_END:
      return fault(f, "does not hold together: file %s at byte %lu of its image puts the next file %lu bytes on, past "
                   "the image's files, which end at byte %lu", shown, b.node, b.next, b.files_end);
  }
  return fault(f, "does not hold together");
}

// The one check of an image, downloaded or stored: its own (header, check
// value, chain of files, as mounting walks it) and then the application's.
bool check_image(const uint8_t *img, uint32_t len, config_fault *f) {
  romfs_fault_t chain{};
  switch (romfs_check(img, len, &chain)) {
    case ROMFS_GOOD: break;
    case ROMFS_NOT_AN_IMAGE:
      return fault(f, "holds no configuration image after its %lu-byte version header", UPGRADE_CONFIG_HEADER_SIZE);
    case ROMFS_BAD_LENGTH: return fault(f, "fails its check: its image gives a length no image has");
    case ROMFS_CUT_SHORT:
      return fault(f, "is cut short: its image has %lu of the %lu bytes its header gives", len,
                   romfs_stated_length(img, len));
    case ROMFS_BAD_CHECK: return fault(f, "fails its check: a byte of it is wrong");
    case ROMFS_BROKEN_CHAIN: return broken_chain(f, chain);
  }
  if (image_check && !image_check(img, len))
    return fault(f, "holds a control table the engine cannot hold (the errors before this name its records)");
  return true;
}

// The event log's line for a downloaded image that is refused: what is
// wrong with it and what stays in its place.
void log_refused(uint32_t version, const config_fault &f) {
  if (!error_log) return;
  const char *name = cfgname[0] ? cfgname : "data/config.img";
  if (config_f_ptr) {
    error_log("Configuration image downloaded from the site controller (version %08lx) %s; it is refused: %s and the "
              "image in use (version %08lx) stay as they were",
              xprint_pack(version, f.text, name, upgrade_config_version()));
  } else {
    error_log("Configuration image downloaded from the site controller (version %08lx) %s; it is refused: %s stays as "
              "it was, and receipts pass unchanged until a valid image is there",
              xprint_pack(version, f.text, name));
  }
}

void check_firmware() {
  if (firm_len > FCS_SIZE && crc_calculate(CRC_INIT, firm_img, firm_len) == CRC_GOOD_RESIDUE) {
    if (write_file(upgname, firm_img, firm_len - FCS_SIZE)) {
      debug_write(0, "upgrade.c: firmware validation ok\r\n");
      slave_event(UPGRADE_EVENT_FIRMWARE);
    }
  } else {
    debug_write(0, "Error reading upgrade\n");
  }
}

// The download holds its version header and more: shorter ones are not
// fetched.
void check_config() {
  const uint32_t version = get_le32(config_img) & UPGRADE_VERSION_MASK;
  config_fault wrong;
  if (!check_image(config_img + UPGRADE_CONFIG_HEADER_SIZE, config_len - UPGRADE_CONFIG_HEADER_SIZE, &wrong)) {
    debug_write(0, "upgrade.c(error): failed to successfully get configuration, validation failed\r\n");
    log_refused(version, wrong);
    return;
  }
  debug_write(0, "upgrade.c: write config version %lx\n", version);
  if (write_file(cfgname, config_img, config_len)) {
    debug_write(0, "upgrade.c: config validation ok\r\n");
    config_new = 1;
    stored_ver = version;
  }
}

void upgrade_stream_read_cb(void *ud, int status, uint8_t *buf, uint32_t sz) {
  auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ud));
  if (id != read_id) {
    debug_write(0, "upgrade.c(warn): stream track id mis-match (track=%08lx, expected=%08lx)\r\n", id, read_id);
    return;
  }
  if (state != S_READ_WAIT) return;  // the download was abandoned meanwhile
  tm_outs = 0;
  slave_repoll();
  if (status != STREAM_ERR_OK) {
    debug_write(0, "upgrade.c(err): stream response not ok (status=%d, net=%d)\r\n", status, stream_last_error());
    end_download();
    return;
  }
  // Never more than was asked for: that is at most the buffer and what is
  // left of the announced image; an empty chunk would never end.
  if (sz == 0 || sz > download.asked) {
    debug_write(0, "upgrade.c(err): stream chunk of %lu bytes for a read of %lu\r\n", sz, download.asked);
    end_download();
    return;
  }
  std::memcpy(download.buf, buf, sz);
  download.buf_cnt = sz;
  state = S_WRITE;
}

void send_table_request() {
  uint8_t msg[UPGRADE_TABLE_REQUEST_SIZE] = {};
  put_le32(msg, ++local_track);
  msg[4] = UPGRADE_ARCH;
  put_le16(msg + 5, UPGRADE_PRODUCT);
  msg[7] = UPGRADE_COMPAT;  // the 6-byte id stays 0
  net_block_t blocks[] = {{msg, sizeof msg}, {nullptr, 0}};
  net_send(NET_T_DEVICE_UPGRADE_TABLE_REQ, blocks, nullptr, nullptr);
}

void step_idle() {
  free_images();
  if (stream_open) {
    stream_close(download.stream);
    stream_open = false;
  }
  if (timer_elapsed(table_tm) >= tm_period) {
    send_table_request();
    tm_period = UPGRADE_TABLE_PERIOD_MS;
    table_tm = timer_ticks();
  }
}

void step_read() {
  if (download.offset >= download.length) {
    state = S_CHECK;
    return;
  }
  uint32_t left = download.length - download.offset;
  download.asked = left < UPGRADE_READ_SIZE ? left : UPGRADE_READ_SIZE;
  ++read_id;
  stream_rd_request_t rq{};
  rq.ud = reinterpret_cast<void *>(static_cast<uintptr_t>(read_id));
  rq.timeout = UPGRADE_READ_TIMEOUT_MS;
  rq.offset = download.offset;
  rq.length = download.asked;
  rq.cb = upgrade_stream_read_cb;
  if (stream_read(download.stream, &rq) == 0) {
    state = S_READ_WAIT;
  } else {
    debug_write(0, "upgrade.c(err): failed to request a stream read\r\n");
    end_download();
  }
}

void step() {
  switch (state) {
    case S_IDLE: step_idle(); break;
    case S_START:
      if (download.type == UPGRADE_TYPE_FIRMWARE || download.type == UPGRADE_TYPE_CONFIG) {
        download.offset = 0;
        stream_open = true;
        state = S_READ;
      } else {
        end_download();
      }
      break;
    case S_READ: step_read(); break;
    case S_WRITE:
      std::memcpy(image() + download.offset, download.buf, download.buf_cnt);
      download.offset += download.buf_cnt;
      state = S_READ;
      break;
    case S_CHECK:
      if (download.type == UPGRADE_TYPE_FIRMWARE)
        check_firmware();
      else
        check_config();
      end_download();
      break;
    case S_KILL_CFG: end_download(); break;
    case S_READ_WAIT:
    case S_WRITE_WAIT: break;
  }
}

// Entries are examined in order: configurations one after another, and the
// first host-program entry that is not current ends the examination.
void examine_entries(const uint8_t *p, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i, p += UPGRADE_TABLE_ENTRY_SIZE) {
    uint32_t unique = get_le32(p);
    uint8_t type = p[4];
    uint32_t version = get_le32(p + 5);
    uint32_t length = get_le32(p + 9);
    if (type == UPGRADE_TYPE_CONFIG) {
      debug_write(0, "upgrade.c(info): configuration upgrade (version=%08lx)\r\n", version);
      if (version == upgrade_config_version()) {
        debug_write(0, "upgrade.c(info): config is up to date\r\n");
      } else if (config_new && version == stored_ver) {
        // Stored already and waiting for the receipt to end: fetching it
        // again would only write the same file again.
        debug_write(0, "upgrade.c(info): config is stored and waits to take effect\r\n");
      } else if (!allowconfig()) {
        debug_write(0, "upgrade.c(info): Config update pending\r\n");
      } else if (length <= UPGRADE_CONFIG_HEADER_SIZE || length > CONFIG_FILE_MAX) {
        debug_write(0, "upgrade.c(err): configuration length %lu refused (more than 4 and at most %lu bytes)\r\n",
                    length, CONFIG_FILE_MAX);
      } else {
        debug_write(0, "upgrade.c(info): downloading new configuration (length=%ld)\r\n", length);
        prepare_download(unique, UPGRADE_TYPE_CONFIG, length);
      }
    } else if (type == UPGRADE_TYPE_FIRMWARE) {
      uint32_t current = slave_get_ver();
      if (version == current) {
        debug_write(0, "Firmware is current\r\n");
        continue;
      }
      debug_write(0, "Firmware current %lx available %lx\r\n", current, version);
      if (slave_get_upgrade_policy() == UPGRADE_POLICY_DISABLED) {
        debug_write(0, "Firmware update disabled\r\n");
      } else if (std::error_code ec; std::filesystem::exists(upgname, ec)) {
        debug_write(0, "Upgrade file not yet processed.\r\n");
      } else if (length <= FCS_SIZE || length > UPGRADE_FIRMWARE_MAX_LENGTH) {
        debug_write(0, "Firmware length %lu refused (more than 2 and at most %lu bytes)\r\n", length,
                    UPGRADE_FIRMWARE_MAX_LENGTH);
      } else {
        debug_write(0, "Firmware upgrade requested (%ld bytes to fetch)\r\n", length);
        prepare_download(unique, UPGRADE_TYPE_FIRMWARE, length);
      }
      return;
    } else if (type == UPGRADE_TYPE_EXTENSION) {
      return;
    }
  }
}

void upgrade_table(net_type_t, void *payload, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(payload);
  if (!p || len < UPGRADE_TABLE_HEADER_SIZE ||
      len != UPGRADE_TABLE_HEADER_SIZE + UPGRADE_TABLE_ENTRY_SIZE * uint32_t{p[4]}) {
    debug_write(0, "upgrade.c(err): upgrade table response is of invalid size\r\n");
    return;
  }
  if (state != S_IDLE) return;
  uint32_t track = get_le32(p);
  if (track != local_track) {
    debug_write(0, "upgrade.c(warn): upgrade table track id mis-match (track=%08lx, expected=%08lx)\r\n", track,
                local_track);
    return;
  }
  debug_write(0, "upgrade.c(info): upgrade table received\r\n");
  examine_entries(p + UPGRADE_TABLE_HEADER_SIZE, p[4]);
}

// Why the file could not be opened: `error` from looking at it, else errno
// from opening it.
config_fault not_opened(const std::error_code &error, uint64_t size, int open_errno) {
  config_fault f;
  if (!cfgname[0])
    fault(&f, "cannot be read: the data directory's path is too long");
  else if (error == std::errc::no_such_file_or_directory)
    fault(&f, "is missing");
  else if (error)
    fault(&f, "cannot be read (%s)", std::strerror(error.value()));
  else if (size == 0)
    fault(&f, "is empty");
  else
    fault(&f, "cannot be opened (%s)", std::strerror(open_errno));
  return f;
}

// Reads the stored file into a fresh heap block; true with the block and
// header when it holds a valid image, else what is wrong with it.
bool read_image(FILE *file, uint64_t size, uint8_t **image, uint32_t *header, config_fault *f) {
  uint8_t head[UPGRADE_CONFIG_HEADER_SIZE];
  if (size <= UPGRADE_CONFIG_HEADER_SIZE)
    return fault(f, "is cut short: %lu bytes, too few for its %lu-byte version header and an image",
                 static_cast<uint32_t>(size), UPGRADE_CONFIG_HEADER_SIZE);
  if (size > CONFIG_FILE_MAX) return fault(f, "is larger than any image can be (more than %lu bytes)", CONFIG_FILE_MAX);
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return fault(f, "cannot be read whole");
  auto len = static_cast<uint32_t>(size - UPGRADE_CONFIG_HEADER_SIZE);
  auto *img = static_cast<uint8_t *>(heap_alloc(len, HEAP_TAG));
  if (!img) return fault(f, "cannot be read: no memory for its %lu bytes", len);
  if (std::fread(img, 1, len, file) != len) {
    heap_free(img, HEAP_TAG);
    return fault(f, "cannot be read whole");
  }
  if (!check_image(img, len, f)) {
    heap_free(img, HEAP_TAG);
    return false;
  }
  *image = img;
  *header = get_le32(head);
  return true;
}

}  // namespace

void upgrade_init() {
  state = S_IDLE;
  table_tm = 0;
  tm_period = 0;
  local_track = 0;
  read_id = 0;
  tm_outs = 0;
  force = 0;
  stream_open = false;
  free_images();
  config_new = 0;
  stored_ver = 0;
  new_firmware = 0;
  net_register_handler(NET_T_DEVICE_UPGRADE_TABLE, upgrade_table);
  slave_expanddataname("data/config.img", cfgname, sizeof cfgname);
  slave_expanddataname("data/upgrade.exe", upgname, sizeof upgname);
  char dir[SLAVE_PATH_MAX];
  if (slave_expanddataname("data", dir, sizeof dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
}

int upgrade_load() {
  config_new = 0;
  stored_ver = 0;
  std::error_code ec;
  uint64_t size = cfgname[0] ? std::filesystem::file_size(cfgname, ec) : 0;
  FILE *f = ec || size == 0 ? nullptr : std::fopen(cfgname, "rb");
  if (!f) {
    const int open_errno = errno;
    debug_write(0, "upgrade.c: can not read config file\n");
    log_unusable(not_opened(ec, size, open_errno));
    return -1;
  }
  debug_write(0, "Config %s len=%ld\r\n", cfgname, size);
  uint8_t *img = nullptr;
  uint32_t header = 0;
  config_fault wrong;
  bool valid = read_image(f, size, &img, &header, &wrong);
  std::fclose(f);
  // Checked whole before the image in use goes: a refused mount keeps that one.
  if (valid && romfs_mount(img, static_cast<uint32_t>(size - UPGRADE_CONFIG_HEADER_SIZE)) != 0) {
    heap_free(img, HEAP_TAG);
    valid = fault(&wrong, "does not hold together");
  }
  if (!valid) {
    debug_write(0, "upgrade.c(error): configuration block in not valid\r\n");
    log_unusable(wrong);
    return -1;
  }
  heap_free(config_f_ptr, HEAP_TAG);
  config_f_ptr = img;
  config_ver = header;
  debug_write(0, "upgrade.c(info): configuration block is valid (version=%08lx)\r\n", upgrade_config_version());
  return 0;
}

void upgrade_poll() {
  if (!net_is_active()) {
    if (state != S_KILL_CFG && state != S_WRITE_WAIT) {
      state = S_IDLE;
      tm_period = 0;  // the table is asked for as soon as the link is back
    }
    return;
  }
  for (;;) {
    upgrade_state_t before = state;
    step();
    if (state == before) break;
    slave_repoll();
  }
}

int upgrade_new(upgrade_type_t type) {
  switch (type) {
    case UPGRADE_TYPE_CONFIG: return config_new;
    case UPGRADE_TYPE_FIRMWARE: return new_firmware;
    case UPGRADE_TYPE_EXTENSION: return 0;
    default: return -1;
  }
}

int upgrade_kill(upgrade_type_t type) {
  if (type != UPGRADE_TYPE_CONFIG) return -1;
  state = S_KILL_CFG;
  if (app_lock_hook) app_lock_hook();
  return 0;
}

void upgrade_force() { force = 1; }

int upgrade_select(upgrade_type_t) { return 0; }

void upgrade_set_app_lock(void (*lock)()) { app_lock_hook = lock; }

void upgrade_set_image_check(upgrade_image_check_f check) { image_check = check; }

void upgrade_set_error_log(upgrade_error_log_f log) { error_log = log; }

uint32_t upgrade_config_version() { return config_ver & UPGRADE_VERSION_MASK; }

void upgrade_cleanup() {
  release_config();
  free_images();
  state = S_IDLE;
  stream_open = false;
}

void upgrade_config_stored() { config_new = 1; }

uint32_t upgrade_stored_config_version() { return config_new ? stored_ver & UPGRADE_VERSION_MASK : 0; }
