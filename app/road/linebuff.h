// Line assembly: frames the pre-parsed POS bytes a second time and builds
// the current receipt line twice over: its text in UCS-2 and its printer
// bytes split by role. After each byte it tells the receipt filter what has
// happened.
#pragma once

#include <cstdint>

#include "app/script_api.h"  // also CHARSOURCE and inputSelected, which scripts read
#include "app/util/buffer.h"
#include "app/util/ring.h"

enum PRINTACTIONS : int {
  paNone = 0,
  paCut = 1,
  paCharTimeout = 2,
  paPrint = 3,
  paResynch = 4,
  paActivityTimeout = 5,
  paFeed = 6,
  paNonvisible = 7,
};

constexpr uint16_t LINE_TEXT_SIZE = 512;
constexpr uint16_t LINE_TEXT_PRINT_AT = LINE_TEXT_SIZE - 8 - 1;  // 503 characters force a print
constexpr uint32_t LINE_MAX_PRINTER_BYTES = 16384;
constexpr uint32_t CHAR_TIMEOUT_MS = 15001;

constexpr uint16_t LINE_END_SIZE = 1024;  // the line end: room for a cut taken in

// The line being assembled. Line assembly owns it and fills it byte by
// byte; the receipt filter, to which linebuffLine hands it, takes each line
// apart and prints it, and linebuffReset starts the next.
struct line_t {
  wbuffer_t linebuff;      // the text
  xbuffer_t currentbuff;   // the printer bytes as they are to be printed
  xbuffer_t scavengebuff;  // the non-printing codes, kept apart
  buffer_t termbuff;       // the line end
  buffer_t cutbuff;        // the cut command
  ring_t forcebuf;         // bytes for the printer at once
};

line_t &linebuffLine();

void linebuffInit(int timeouts, bool resync_on_error, bool pos_bypass);
void linebuffReset();
void linebuffCleanup();  // the line's growable buffers go back to the heap
PRINTACTIONS handlePOSInput();
PRINTACTIONS processPOSInput();
PRINTACTIONS linebuffProcessChar(uint8_t key);
bool inputCharReady();
void selectInput(CHARSOURCE source);
// Sends from the front of a buffer until the port refuses; what went out is removed.
bool sendbuffer(uint8_t port, buffer_t *buff);
bool sendbuffer(uint8_t port, xbuffer_t *buff);
bool lineblank();
void visiblecodes(bool flag);
bool linebuffIsBusy();
// Printer bytes of a line that the filter has not taken yet: it takes them
// at the line's end, or at the character time-out.
bool linebuffHoldsLine();
// Whether the POS has the printer enabled: line assembly follows the POS's
// enable and disable commands; the filter starts each reset enabled.
void setEnabled(bool enabled);
bool getEnabled();
