// The printer output pump: everything the engine itself writes to the
// receipt printer, and everything that comes back from it.
#pragma once

#include <cstdint>

#include "app/receipt/chit.h"
#include "app/util/buffer.h"
#include "support/stream.h"

constexpr uint8_t PRINTER_STATUS_FLOW_HELD = 0x10;  // transmit flow held off for over 10 s

void initPrinter(bool bypass_pos);
void updatePrinter();
void printerCleanup();  // as at load, at the stop

// One item at a time: the caller waits for printerIsIdle before the next, and
// leaves the bytes or buffer it handed over unchanged until then.
void printerPrintBlock(uint8_t port, const uint8_t *block);  // a data-block header (findblock)
void printerPrintBytes(uint8_t port, const uint8_t *bytes, uint32_t size);
void printerPrintBytesBlanks(uint8_t port, buffer_t *buf, uint8_t blanks);  // buf emptied once sent
void printerPrintStream(uint8_t port, uint32_t id);
bool printerIsIdle();
uint8_t printerStatus();

void printerChit(chitq_chit_t *chit);
chitq_chit_t *printerCurrentChit();
void forceFlow(bool flow);

// Replies from the printer, then the pump. `receipt_idle`: the receipt side
// has nothing under way, so while the pump is idle too the status-poll
// cache may refresh its answers.
void managePrinter(bool receipt_idle);
void printerDoPoll(bool receipt_idle);
void printerProcessData(bool receipt_idle);
void printCut(int port);

// The render reader of the block escape language: one call per code point.
using render_sink_f = void (*)(uint32_t codepoint);
void printer_render_process_text(const uint8_t *text, int length, render_sink_f sink);

// Tests put a stream source of their own in place of the site controller's;
// nullptr restores stream_read and stream_close.
using printer_stream_read_f = int (*)(stream_id_t id, const stream_rd_request_t *request);
using printer_stream_close_f = void (*)(stream_id_t id);
void printer_stream_source(printer_stream_read_f read, printer_stream_close_f close);
