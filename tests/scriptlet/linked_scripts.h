// Scripts run by the engine linked into the test program, under the host of
// in_process_engine(): images applied as the site controller would, code
// run as a script block, and the host's view of the globals.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "enginehost/engine_host.h"

namespace linked_scripts {

inline const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

enginehost::EngineHost &engine();
// Stores the image as a new configuration and waits until it is applied.
void store_image(const std::vector<std::pair<std::string, std::string>> &files, uint32_t version);
// The receipt as the printer got it.
std::string print(const std::string &job);
// Runs `code` as the script block `block_id`; the interpreter's status.
int run(const std::string &code, uint16_t block_id = 1);
// Runs `code` as run() does; a script error fails the test.
void script(const std::string &code, uint16_t block_id = 1);
// A field of a global table as the host reads it; "<null>" for none.
std::string field(const char *root, const char *name);
// `expression`'s results joined by "|", nil and booleans by their names,
// computed by a script block `block_id` that must run without an error.
std::string results(const std::string &expression, uint16_t block_id = 1);

// Where the debug lines stand now; the lines from there on that hold `part`.
size_t debug_mark();
std::vector<std::string> debug_since(size_t mark, const std::string &part);
// Event-log records held for upload: type and text.
std::vector<std::pair<int, std::string>> log_records();

}  // namespace linked_scripts
