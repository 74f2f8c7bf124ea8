#include "common/trigger_file.h"

#include <utility>

#include "app/trigger/trigactions.h"
#include "app/trigger/trigger.h"
#include "common/bytes.h"

namespace trigger_file {

namespace {

void u8(std::string &s, uint8_t v) { s.push_back(static_cast<char>(v)); }

Item id_item(uint8_t code, uint16_t id, uint8_t last) {
  Item i;
  u8(i.bytes, code);
  append_le16(i.bytes, id);
  u8(i.bytes, last);
  return i;
}

Item stream_item(uint8_t code, uint32_t stream, uint8_t result) {
  Item i;
  u8(i.bytes, code);
  append_le32(i.bytes, stream);
  u8(i.bytes, result);
  return i;
}

Item ext_item(uint8_t item_code, uint8_t code, const std::string &data) {
  Item i;
  u8(i.bytes, item_code);
  append_le16(i.bytes, static_cast<uint16_t>(data.size()));
  u8(i.bytes, code);
  i.bytes += data;
  return i;
}

std::string pair16(uint16_t a, uint16_t b) {
  std::string s;
  append_le16(s, a);
  append_le16(s, b);
  return s;
}

std::string pair32(uint32_t a, uint32_t b) {
  std::string s;
  append_le32(s, a);
  append_le32(s, b);
  return s;
}

}  // namespace

Item before_block(uint16_t block, uint8_t result) { return id_item(taBeforeBlock, block, result); }
Item over_block(uint16_t block, uint8_t result) { return id_item(taOverBlock, block, result); }
Item after_block(uint16_t block, uint8_t result) { return id_item(taAfterBlock, block, result); }
Item before_stream(uint32_t stream, uint8_t result) { return stream_item(taBeforeBlockStrm, stream, result); }
Item over_stream(uint32_t stream, uint8_t result) { return stream_item(taOverBlockStrm, stream, result); }
Item after_stream(uint32_t stream, uint8_t result) { return stream_item(taAfterBlockStrm, stream, result); }
Item prereq(uint16_t trigger, uint8_t count) { return id_item(taPreReq, trigger, count); }
Item not_prereq(uint16_t trigger, uint8_t count) { return id_item(taNotPreReq, trigger, count); }
Item special(uint8_t action) { return Item{std::string{static_cast<char>(taSpecialAction), static_cast<char>(action)}}; }
Item or_group() { return Item{std::string(1, static_cast<char>(taOr))}; }
Item ext_action(uint8_t code, const std::string &data) { return ext_item(taExtAction, code, data); }
Item ext_prereq(uint8_t code, const std::string &data) { return ext_item(taExtPrereq, code, data); }
Item time_of_day(uint16_t start, uint16_t end) { return ext_prereq(erTimeOfDay, pair16(start, end)); }
Item day_of_week(uint8_t days) { return ext_prereq(erDayOfWeek, std::string(1, static_cast<char>(days))); }
Item period(uint32_t from, uint32_t to) { return ext_prereq(erPeriod, pair32(from, to)); }
Item value_range(int32_t from, int32_t to) {
  return ext_prereq(erValue, pair32(static_cast<uint32_t>(from), static_cast<uint32_t>(to)));
}
Item field_length(uint16_t min, uint16_t max) { return ext_prereq(erFieldLen, pair16(min, max)); }
Item raw(const std::string &bytes) { return Item{bytes}; }

Trigger timeout(uint16_t id, std::vector<Item> actions) {
  return Trigger{.kind = tktimeout, .id = id, .actions = std::move(actions)};
}
Trigger line(uint16_t id, uint16_t linenum, uint16_t sincetrigger, std::vector<Item> actions) {
  return Trigger{.kind = tkline, .id = id, .linenum = linenum, .sincetrigger = sincetrigger, .actions = std::move(actions)};
}
Trigger text(uint16_t id, std::u16string search, std::vector<Item> actions) {
  return with_kind(tktext, id, std::move(search), std::move(actions));
}
Trigger with_kind(uint8_t kind, uint16_t id, std::u16string search, std::vector<Item> actions) {
  return Trigger{.kind = kind, .id = id, .text = std::move(search), .actions = std::move(actions)};
}

std::string actions(const std::vector<Item> &items) {
  std::string body;
  for (const Item &i : items) body += i.bytes;
  std::string out;
  append_le16(out, static_cast<uint16_t>(body.size()));
  return out + body;
}

std::string record(const Trigger &t) {
  std::string r;
  u8(r, t.kind);
  append_le16(r, t.id);
  append_le32(r, t.tag);
  append_le32(r, t.validfrom);
  append_le32(r, t.validto);
  append_le16(r, static_cast<uint16_t>(t.product));
  append_le16(r, static_cast<uint16_t>(t.vendor));
  append_le16(r, t.options);
  append_le16(r, t.switches);
  append_le16(r, t.referid);
  if (t.kind == tkline) {
    append_le16(r, t.linenum);
    append_le16(r, t.sincetrigger);
  } else if (t.kind != tktimeout) {
    u8(r, static_cast<uint8_t>(t.text.size()));
    for (char16_t c : t.text) append_le16(r, static_cast<uint16_t>(c));
  }
  return r + actions(t.actions);
}

std::string file(const std::vector<Trigger> &triggers, bool end_record) {
  std::string out;
  for (const Trigger &t : triggers) out += record(t);
  if (end_record) out.append(TRIG_DATA_OFFSET + TRIGACTIONS_HEADER_SIZE, '\0');
  return out;
}

}  // namespace trigger_file
