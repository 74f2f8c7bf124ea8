// The device manager: the engine's end of the message channel to the host.
// Messages travel by kind both ways. It answers pings and keeps the names of
// the POS that ping it, keeps a few host inputs in order and, at its next
// poll, runs each through the slave commands and the input triggers, handing
// back to the host what no trigger consumed. It also raises the link events,
// queues the activation block and sends decoded blocks to the host.
#pragma once

#include <cstdint>

#include "app/script_api.h"  // also the keystrokes, activation and resolved codes of scripts

// Host message kinds, the same numbers in both directions.
enum devmgr_kind_t : int {
  DEVMGR_KIND_KEYBOARD = 1,
  DEVMGR_KIND_PING = 2,
  DEVMGR_KIND_COMMAND = 3,
  DEVMGR_KIND_WINDOW = 5,
  DEVMGR_KIND_SCAN = 6,
};

constexpr int DEVMGR_MSG_SIZE = 1500;           // stored host input
// Host inputs that may wait for the next poll. Keys, scans and answers come
// at a person's pace; a few cover two sources within one poll with room.
constexpr int DEVMGR_INPUTS_WAITING = 8;
constexpr int DEVMGR_KEYBOARD_MAX = 1498;       // bytes of a keyboard message
constexpr int DEVMGR_COMMAND_ANSWERED_MAX = 63;  // longer commands get no answer
constexpr int DEVMGR_PING_TEXT_SIZE = 64;       // version text and answer
constexpr int DEVMGR_POS_NAMES = 5;
constexpr int DEVMGR_POS_NAME_MAX = 32;
constexpr int DEVMGR_SCAN_MIN = 6;
constexpr int DEVMGR_GUID_SIZE = 64;
constexpr int DEVMGR_BLOCK_OUTPUT_MAX = 510;    // decoded bytes of a block sent to the host
constexpr uint32_t DEVMGR_POS_NAME_LIFE_MS = 30000;
constexpr uint32_t DEVMGR_PING_LIFE_MS = 60000;
// Put in front of keyboard text typed into a window that the configuration
// does not accept; the host strips it and types the rest.
constexpr uint8_t DEVMGR_WINDOW_MARKER[] = {0x60, 'Z', '8', 0x60};

void devmgr_init();
void devmgr_poll();
void devmgr_process_msg(int type, const uint8_t *ptr, int mlen);

int devmgr_pos_send(const uint8_t *data, int len, int type, bool acknowledge);

// Data blocks sent to the host: keyboard or scanner output, window commands.
void devmgr_output_HID_block(const uint8_t *block);
void devmgr_output_nimbrel_block(const uint8_t *block);

bool devmgr_activate();  // queue the activation block; false without one or when its job is refused

const char *devmgr_net_ver();  // the last ping's version text while it is fresh
bool devmgr_net_busy();        // host inputs wait for the next poll
