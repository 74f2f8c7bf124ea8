#include "app/trigger/trigactions.h"

#include "bsp/byteorder.h"

uint32_t trigaction_itemsize(const uint8_t *item, const uint8_t *end) {
  if (!item || item >= end) return 0;
  const auto avail = static_cast<uint32_t>(end - item);
  uint32_t size = 0;
  switch (item[0]) {
    case taBeforeBlock:
    case taOverBlock:
    case taAfterBlock:
      size = TA_BLOCK_ITEM_SIZE;
      break;
    case taPreReq:
    case taNotPreReq:
      size = TA_PREREQ_ITEM_SIZE;
      break;
    case taSpecialAction:
      size = TA_SPECIAL_ITEM_SIZE;
      break;
    case taExtAction:
    case taExtPrereq:
      if (avail < TA_EXT_HEADER_SIZE) return 0;
      size = TA_EXT_HEADER_SIZE + get_le16(item + 1);
      break;
    case taOr:
      size = TA_OR_ITEM_SIZE;
      break;
    case taBeforeBlockStrm:
    case taOverBlockStrm:
    case taAfterBlockStrm:
      size = TA_STREAM_ITEM_SIZE;
      break;
    default:
      return 0;
  }
  return size <= avail ? size : 0;
}

uint16_t trigactions_bytes(const uint8_t *list) { return list ? get_le16(list) : 0; }
