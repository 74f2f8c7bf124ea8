// Logical ports: the receipt engine's named byte ports over the byte-stream
// devices. CMPPORT reads the POS stream, PRNPORT writes the receipt printer,
// PRMPORT writes inserted content (the same printer unless set to none).
#pragma once

#include <cstdint>

#include "bsp/device.h"
#include "bsp/xprint.h"

enum gizmoio_device_t : uint8_t {
  GIZMOIO_DEVICE_SERIAL = 0,
  GIZMOIO_DEVICE_PARALLEL = 1,
  GIZMOIO_DEVICE_NONE = 2,
  GIZMOIO_DEVICE_NET = 3,
};

enum keyboard_target_t : uint8_t { KBD_T_NET = 0 };

// Port numbers index this table: 0 the null sink, 1 host stream 0 (POS
// side), 2 host stream 1 (printer side), 3 the debug port.
constexpr uint8_t PORT_COUNT = 4;
constexpr uint8_t NULL_PORT = 0;
constexpr uint8_t POS_STREAM_PORT = 1;
constexpr uint8_t PRINTER_STREAM_PORT = 2;
constexpr uint16_t PORT_NO_BYTE = 0xFFFF;
constexpr uint16_t RAW_LOG_PACKET = 50;
constexpr uint32_t RAW_LOG_MAX_AGE_MS = 201;    // a packet this old is logged when input pauses
constexpr uint32_t RAW_LOG_INPUT_FLUSH_MS = 100;  // InputEmpty logs an older POS packet
extern const device_info_t *const devices[PORT_COUNT];

extern uint8_t CMPPORT;
extern uint8_t PRNPORT;
extern uint8_t PRMPORT;
extern uint8_t AUXCMPPORT;
extern uint8_t AUXPRNPORT;
extern uint8_t DBGPORT;

void gizmoio_init();

uint8_t PutChar(uint8_t port, uint8_t byte);
uint16_t PutData(uint8_t port, const uint8_t *data, uint16_t size);  // bytes taken
uint16_t GetChar(uint8_t port);                                      // PORT_NO_BYTE when none
// Up to max bytes at once, exactly as that many GetChar calls would take and
// log them, stopping before a call that would find none; when none waits at
// all it is the one GetChar that finds none. Returns the bytes stored.
uint16_t GetData(uint8_t port, uint8_t *dst, uint16_t max);
// The oldest waiting bytes that lie in one piece, left where they are: how
// many (0 when none wait or the port has no such view), and where. DropData
// then takes and logs n of them (at most that many) exactly as n GetChar
// calls that each find a byte would; DropData(port, 0) does nothing.
uint16_t PeekData(uint8_t port, const uint8_t **run);
void DropData(uint8_t port, uint16_t n);
bool InputEmpty(uint8_t port);
bool OutputFull(uint8_t port);
bool OutputEmpty(uint8_t port);
uint16_t OutputFree(uint8_t port);
// The host refused the port's output when last handed it (a printer away or
// behind): nothing leaves now.
bool OutputHeld(uint8_t port);
uint16_t PrinterTxBytes(uint8_t port);
bool GetTxFlow(uint8_t port);
bool GetRxFlow(uint8_t port);

void Printv(uint8_t port, const char *fmt, xprint_list args);
template <class... A>
void Print(uint8_t port, const char *fmt, const A &...args) {
  Printv(port, fmt, xprint_pack(args...));
}

// UTF-8 text to PRMPORT, translated for the printer and wrapped in the
// commands that switch page, region and mode and switch them back. Stops
// where the port has no room for a whole character; returns the input bytes
// sent, so a caller can offer the rest again.
uint16_t Utf8PutData(const uint8_t *data, uint16_t len);
uint16_t Utf8Printv(const char *fmt, xprint_list args);
template <class... A>
uint16_t Utf8Print(const char *fmt, const A &...args) {
  return Utf8Printv(fmt, xprint_pack(args...));
}

void FlushRawLog();
void FlushReplyLog();
void SetActive(bool flag);
keyboard_target_t keyboard_default_device();
bool secondary_slave();  // the host's secondary-engine flag, read live

// Parallel-port and drawer entry points of other hardware: no action here.
void manageParallel();
void request_dorx_poll();
void set_drawer_status(uint8_t status);
void setFlow(bool on);
void setTxFlow(bool on);
uint8_t get_drawer_status();
uint8_t gizmoio_get_parallel_mode();
