// Takes the site controller's time-set message.
#pragma once

#include <cstdint>

void clock_init();
// The time-set message: two packed timestamps, UTC then the site's local time;
// fewer than 20 bytes are ignored.
void clock_update(const uint8_t *msg, uint16_t len);
