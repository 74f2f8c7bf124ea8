#include "net/netkey.h"

#include "bsp/debug.h"
#include "bsp/key_file.h"
#include "bsp/slavemain.h"
#include "bsp/wipe.h"
#include "net/net.h"

int netkey_load() {
  net_set_secure_key(nullptr);
  char path[SLAVE_PATH_MAX];
  if (!slave_expanddataname(NET_KEY_FILE, path, sizeof path)) return -1;
  uint8_t key[NET_KEY_SIZE];
  switch (key_file_read(path, key, sizeof key)) {
    case key_file_status::ok:
      net_set_secure_key(key);
      secret_wipe(key, sizeof key);
      return 0;
    case key_file_status::exposed:
      debug_write(0, "Link key ignored: %s must be a file only its owner can read\r\n", NET_KEY_FILE);
      return -1;
    case key_file_status::malformed:
      debug_write(0, "Link key ignored: %s does not hold 32 hexadecimal digits\r\n", NET_KEY_FILE);
      return -1;
    default:
      return -1;
  }
}
