#include "app/statuscache.h"

// Status polls pass with the stream until the cache is in place.
void statusputpoll(const uint8_t *, uint16_t, uint16_t, bool) {}
void statusfakepoll(const uint8_t *, uint16_t, const uint8_t *, uint16_t) {}
bool statusprocesspolls() { return false; }
bool statusgetpoll(uint8_t *, uint16_t, uint16_t *, uint16_t *, int *) { return false; }
void statusputresponse(const uint8_t *, uint16_t, int) {}
bool status_poll_reqd() { return false; }
bool statuspollpending() { return false; }
void status_updates_live(bool) {}
