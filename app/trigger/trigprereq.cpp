#include "app/trigger/trigprereq.h"

#include <algorithm>

#include "app/receipt/receipt.h"
#include "app/road/linebuff.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "bsp/byteorder.h"
#include "support/properties.h"

namespace {

constexpr uint32_t ER_TIME_OF_DAY_SIZE = 4;
constexpr uint32_t ER_DAY_OF_WEEK_SIZE = 1;
constexpr uint32_t ER_PERIOD_SIZE = 8;
constexpr uint32_t ER_VALUE_SIZE = 8;
constexpr uint32_t ER_FIELD_LEN_SIZE = 4;

rtc_t local_time;
rtc_condensed_t local_condensed;  // local_time condensed, for the validity tests
// A walk asks for a reading at its start, but most walks test no trigger
// that looks at the clock (none at all with an empty table): the clock is
// read at the first test that does. Nothing sets the clock during a walk,
// so that reading is the one its start would have taken.
bool clock_due;

void take_reading() {
  if (!clock_due) return;
  clock_due = false;
  rtc_localtime(&local_time);
  local_condensed = rtc_condense(&local_time);
}
bool prevBlank;
bool prevSep;
uint32_t role = TRIGGER_ROLE_ANY;

bool time_of_day(const uint8_t *data) {
  take_reading();
  const int start = get_le16(data);
  const int end = get_le16(data + 2);
  const int m = local_time.hour * MINUTES_PER_HOUR + local_time.min;
  if (start < end) return start <= m && m <= end;
  return m <= end || m >= start;  // the range wraps midnight
}

bool day_of_week(const uint8_t *data) {
  take_reading();
  const uint8_t days = data[0];
  return days == ER_EVERY_DAY || ((days >> local_time.wday & 1) && rtc_is_valid());
}

bool period(const uint8_t *data) {
  take_reading();
  const rtc_condensed_t now = local_condensed;
  const uint32_t start = get_le32(data);
  const uint32_t end = get_le32(data + 4);
  return now >= start && (end == 0 || now <= end);
}

bool value_range(const uint8_t *data) {
  const int32_t v = receiptGetValue();
  const auto start = static_cast<int32_t>(get_le32(data));
  const auto end = static_cast<int32_t>(get_le32(data + 4));
  return v >= start && (end == 0 || v <= end);
}

// The field named max is the lower bound, min the upper one.
bool field_length(const uint8_t *data, int fieldlen) {
  const int min = get_le16(data);
  const int max = get_le16(data + 2);
  return (max == 0 || fieldlen >= max) && (min == 0 || fieldlen <= min);
}

// An extended prerequisite whose data is shorter than its test needs does not hold.
bool ext_prereq(const uint8_t *item, int fieldlen) {
  const uint32_t bytes = get_le16(item + 1);
  const uint8_t *data = item + TA_EXT_HEADER_SIZE;
  switch (item[3]) {
    case erTimeOfDay:
      return bytes >= ER_TIME_OF_DAY_SIZE && time_of_day(data);
    case erDayOfWeek:
      return bytes >= ER_DAY_OF_WEEK_SIZE && day_of_week(data);
    case erPeriod:
      return bytes >= ER_PERIOD_SIZE && period(data);
    case erValue:
      return bytes >= ER_VALUE_SIZE && value_range(data);
    case erFieldLen:
      return bytes >= ER_FIELD_LEN_SIZE && field_length(data, fieldlen);
    default:
      return true;
  }
}

}  // namespace

void trigger_load_role() {
  int32_t value = -1;
  role = properties_get_long("device.role", &value) == 0 ? static_cast<uint32_t>(value) : TRIGGER_ROLE_ANY;
}

uint32_t trigger_role() { return role; }
void trigger_read_clock() { clock_due = true; }
const rtc_t &trigger_local_time() {
  take_reading();
  return local_time;
}

bool prerequisites(const uint8_t *rec) {
  triggerrec_t t;
  return trigger_read(rec, &t) && prerequisites(t);
}

bool prerequisites(const triggerrec_t &t) {
  take_reading();
  if (local_condensed < t.validfrom || (t.validto != 0 && local_condensed > t.validto)) return false;
  switch (t.options & TRIG_OPT_POSITION) {
    case 0:
      return true;
    case TRIG_OPT_AFTER_BLANK:
      return prevBlank;
    default:
      return prevSep || prevBlank;
  }
}

bool extprerequisites(const uint8_t *rec, int fieldlen) {
  triggerrec_t t;
  return trigger_read(rec, &t) && extprerequisites(t, fieldlen);
}

bool extprerequisites(const triggerrec_t &t, int fieldlen) {
  if (!processPreReq(t.actions, fieldlen)) return false;
  return t.switches == 0 || (t.switches & role) != 0;
}

// Groups of prerequisites split by taOr; the first group that holds with at
// least one prerequisite, or a last group that holds, lets the list hold.
bool processPreReq(const uint8_t *list, int fieldlen) {
  if (!list) return false;
  const uint8_t *item = trigactions_items(list);
  const uint8_t *end = item + trigactions_bytes(list);
  bool ok = true;
  int n = 0;
  while (item < end) {
    const uint32_t size = trigaction_itemsize(item, end);
    if (size == 0) return false;
    switch (item[0]) {
      case taPreReq:
      case taNotPreReq:
        if (ok) {
          const bool fired = testtrigger(get_le16(item + 1), item[3]);
          ok = item[0] == taPreReq ? fired : !fired;
          ++n;
        }
        break;
      case taExtPrereq:
        if (ok) {
          ok = ext_prereq(item, fieldlen);
          ++n;
        }
        break;
      case taOr:
        if (ok && n > 0) return true;
        ok = true;
        n = 0;
        break;
      default:
        break;
    }
    item += size;
  }
  return ok;
}

void getLineProps(const wbuffer_t *line, bool *blank, bool *separator) {
  if (blank) *blank = lineblank();
  if (separator) *separator = lineseparator(line);
}

void saveLineProps(bool blank, bool separator) {
  prevBlank = blank;
  prevSep = separator || (prevSep && blank);
}

void resetLineProps() {
  prevBlank = false;
  prevSep = false;
}

// No digit, at most three distinct characters besides the space, and more
// than five characters for every distinct one; compared by their low byte.
// Every line is asked, and most fail within a few characters: the distinct
// ones are kept in a list of three, not a table cleared for each line.
bool lineseparator(const wbuffer_t *line) {
  if (!line || !line->ptr) return false;
  uint8_t seen[SEPARATOR_MAX_DISTINCT];
  int distinct = 0;
  int nonspace = 0;
  // A separator is mostly runs of one character: a repeat of the last one
  // (never a space) is already known to be no digit and in the list.
  uint8_t last = ' ';
  for (uint16_t i = 0; i < line->cnt; ++i) {
    const auto c = static_cast<uint8_t>(line->ptr[i]);
    if (c == ' ') continue;
    if (c == last) {
      ++nonspace;
      continue;
    }
    last = c;
    if (c >= '0' && c <= '9') return false;
    if (std::find(seen, seen + distinct, c) == seen + distinct) {
      if (distinct == SEPARATOR_MAX_DISTINCT) return false;
      seen[distinct++] = c;
    }
    ++nonspace;
  }
  return distinct > 0 && nonspace > SEPARATOR_RUN_PER_CHAR * distinct;
}
