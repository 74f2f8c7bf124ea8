// The status-poll cache: queues the POS's status requests for the printer,
// answers the POS from earlier answers where it may, builds configured fake
// answers, and refreshes what it holds while the receipt filter is idle.
#pragma once

#include <cstdint>

constexpr int POLL_QUEUE_SIZE = 20;
constexpr uint16_t POLL_MAX_BYTES = 32;
constexpr int POLL_CACHE_SIZE = 20;
constexpr uint16_t POLL_MAX_RESPONSE = 40;
constexpr uint32_t POLL_ABANDON_MS = 30000;
constexpr uint32_t POLL_CACHE_KEEP_MS = 60000;
constexpr uint32_t POLL_CACHE_REFRESH_MS = 3000;

void statusputpoll(const uint8_t *poll, uint16_t bytes, uint16_t replylen, bool cacheable);
void statusfakepoll(const uint8_t *poll, uint16_t bytes, const uint8_t *reply, uint16_t replybytes);
// One step: answers what it can and hands the printer the next poll; while
// `idle` (nothing else goes to the printer) held answers are refreshed.
// True while a poll is pending.
bool statusprocesspolls(bool idle);
bool statusgetpoll(uint8_t *poll, uint16_t maxbytes, uint16_t *poll_len, uint16_t *replylen, int *pollid);
void statusputresponse(const uint8_t *response, uint16_t len, int pollid);  // response null: none came
bool status_poll_reqd();
bool statuspollpending();
void status_updates_live(bool allow);
