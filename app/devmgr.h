// The device manager: the engine's end of the host message channel.
#pragma once

#include <cstdint>

void devmgr_init();
void devmgr_poll();
bool devmgr_net_busy();  // host-network traffic outstanding
void devmgr_process_msg(int type, const uint8_t *ptr, int mlen);
bool devmgr_activate();  // queue the configured activation block

// Data blocks sent to the host: keyboard or scanner output, window commands.
void devmgr_output_HID_block(const uint8_t *block);
void devmgr_output_nimbrel_block(const uint8_t *block);
void devmgr_set_activation(const char *guid);  // null clears it
