// /trigger.rfs built from readable descriptions, so that a test configures
// its triggers in a few lines:
//
//   trigger_file::file({text(5, u"TOTAL", {after_block(12)}),
//                       line(7, 3, {prereq(5), or_group(), time_of_day(1320, 120)})})
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trigger_file {

// One encoded item of an action list.
struct Item {
  std::string bytes;
};

Item before_block(uint16_t block, uint8_t result = 0);
Item over_block(uint16_t block, uint8_t result = 0);
Item after_block(uint16_t block, uint8_t result = 0);
Item before_stream(uint32_t stream, uint8_t result = 0);
Item over_stream(uint32_t stream, uint8_t result = 0);
Item after_stream(uint32_t stream, uint8_t result = 0);
Item prereq(uint16_t trigger, uint8_t count = 1);
Item not_prereq(uint16_t trigger, uint8_t count = 1);
Item special(uint8_t action);
Item or_group();
Item ext_action(uint8_t code, const std::string &data = {});
Item ext_prereq(uint8_t code, const std::string &data = {});
Item time_of_day(uint16_t start_minute, uint16_t end_minute);
Item day_of_week(uint8_t days);
Item period(uint32_t from, uint32_t to);  // condensed times
Item value_range(int32_t from, int32_t to);
Item field_length(uint16_t min, uint16_t max);  // as stored: max is the lower bound
Item raw(const std::string &bytes);

struct Trigger {
  uint8_t kind = 0;
  uint16_t id = 0;
  uint16_t options = 0;
  uint32_t validfrom = 0;
  uint32_t validto = 0;
  uint16_t switches = 0;
  uint16_t referid = 0;
  uint16_t linenum = 0;       // kind 2
  uint16_t sincetrigger = 0;  // kind 2
  std::u16string text;        // kinds 3 to 14
  std::vector<Item> actions;
  uint32_t tag = 0;
  int16_t product = 0;
  int16_t vendor = 0;
};

Trigger timeout(uint16_t id, std::vector<Item> actions = {});
Trigger line(uint16_t id, uint16_t linenum, uint16_t sincetrigger = 0, std::vector<Item> actions = {});
Trigger text(uint16_t id, std::u16string search, std::vector<Item> actions = {});
Trigger with_kind(uint8_t kind, uint16_t id, std::u16string search, std::vector<Item> actions = {});

std::string actions(const std::vector<Item> &items);
std::string record(const Trigger &t);
// The records back to back and, unless told otherwise, the end record.
std::string file(const std::vector<Trigger> &triggers, bool end_record = true);

}  // namespace trigger_file
