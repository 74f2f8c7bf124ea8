// The engine's own prints on the promotion port: the site page, the setup
// page, the configuration listing of triggers and data blocks, diagnostics,
// the error log and the download test. The receipt filter starts one with
// initTest and calls pollTest on each pass until it reports completion.
//
// Everything a step prints is queued and sent as the port takes it: a full
// promotion port makes the print wait, never drops a byte.
#pragma once

#include <cstdint>

#include "app/trigger/trigger.h"
#include "app/util/xwchar.h"
#include "support/object.h"

// Print levels, as the slave commands ask for them.
enum testprint_level : uint8_t {
  TP_LEVEL_SITE = 1,
  TP_LEVEL_SETUP = 2,
  TP_LEVEL_CONFIG = 4,
  TP_LEVEL_DIAGS = 5,
  TP_LEVEL_ERRORS = 6,
  TP_LEVEL_DOWNLOAD = 7,
};

enum teststates : uint8_t {
  tsprintreport = 0,
  tsprinttriggers = 1,
  tstestcut = 2,
  tsdumpwaitoutput = 3,  // never entered
  tsdumpwaitprogram = 4,  // never entered
  tsdumpdownloadtest = 5,
  tsdumpdownloadtestwaitoutput = 6,
  tsdumpdownloadtestwaitprogram = 7,
  tsdumptest = 8,
  tsprinttables = 9,
  tscomplete = 10,
};

constexpr uint16_t TESTPRINT_BUFFER_SIZE = 128;        // one run of translated text
constexpr uint32_t TESTPRINT_DOWNLOAD_SETTLE_MS = 8001;  // after the download test's data
constexpr uint16_t TESTPRINT_ESCAPE_MIN_FREE = 32;     // escape text is shown while the port has more

void initTest(uint8_t printtype);
bool pollTest();  // true once the print is done
teststates testprint_state();
void testprint_terminate();  // frees what a print under way holds

void report_callback(void *ud, int status, object_t *graph);

// The NUL-terminated UCS-2 text `src` as printer bytes from the current
// output state, as many characters as fit in `max` with the commands that
// switch the printer back after them; the output state is left as it was.
// Returns the characters taken; *len gets the bytes written.
uint16_t print_UCS2_to_buffer(const xwchar_t *src, uint8_t *dest, uint16_t max, uint16_t *len);
void PrintBytes(uint8_t port, const uint8_t *src, uint16_t len);  // refusals ignored

// The sections; each queues its text for the promotion port.
void printErrorLog(bool force);
void printSetupTitle();
void printSetupHeader(int status1, int status2, int status3, int status4);
void printDiagsHeader();
void printBlockHdr(const uint8_t *block);
// One data block; true when it is done (it may take several calls while
// the port is busy). `dumpcount` carries its progress: 0 to begin.
bool testprintBlock(const uint8_t *block, uint32_t *dumpcount, uint8_t testlevel);
// A trigger's listing; true when all of it is queued. A long action list is
// queued a part at a time: call again with the same trigger to go on.
bool printTrigger(const triggerrec_t &trigger);
bool printTriggerPrereqs(const triggerrec_t &trigger);
