// Action lists: the one layout shared by trigger records and deferred print
// jobs. A list is a u16 byte count followed by that many bytes of items;
// every item begins with its code byte.
#pragma once

#include <cstdint>

enum trigactionitems : uint8_t {
  taBeforeBlock = 0,
  taOverBlock = 1,
  taAfterBlock = 2,
  taPreReq = 3,
  taNotPreReq = 4,
  taRejectStats = 5,  // never valid in a list
  taSpecialAction = 6,
  taExtAction = 7,
  taExtPrereq = 8,
  taOr = 9,
  taBeforeBlockStrm = 10,
  taOverBlockStrm = 11,
  taAfterBlockStrm = 12,
};

enum extprereqs : uint8_t {
  erNone = 0,
  erTimeOfDay = 1,
  erDayOfWeek = 2,
  erPeriod = 3,
  erTriggerReq = 4,
  erNotTriggerReq = 5,
  erValue = 6,
  erFieldLen = 7,
};

enum extactions : uint8_t {
  eaNone = 0,
  eaScannerOutput = 1,
  eaQtyTransfer = 2,
  eaGetReferredData = 3,
};

enum specialactions : uint8_t {
  saNone = 0,
  saHashLine = 1,
  saFlagDup = 2,
  saEOP = 3,
  saRejectStats = 4,
  saProductScanOn = 5,
  saProductScanOff = 6,
  saRandomQty = 7,
  saStartDocument = 8,
  saEndDocument = 9,
  saIgnorePage = 10,
  saRejectCustomer = 11,
  saCustomerId = 12,
  saDocument = 13,
  saFlagNoSuppress = 14,
  saProductScanStart = 15,
  saIgnoreDocFlag = 16,
  saSuppressSmartCut = 17,
  saAllowSmartCut = 18,
  saExcludeDoc = 19,
};

constexpr uint32_t TRIGACTIONS_HEADER_SIZE = 2;  // the u16 byte count
constexpr uint32_t TA_BLOCK_ITEM_SIZE = 4;       // code, block id u16, result code u8
constexpr uint32_t TA_PREREQ_ITEM_SIZE = 4;      // code, trigger id u16, count u8
constexpr uint32_t TA_SPECIAL_ITEM_SIZE = 2;     // code, action u8
constexpr uint32_t TA_EXT_HEADER_SIZE = 4;       // code, data bytes u16, ext code u8
constexpr uint32_t TA_OR_ITEM_SIZE = 1;
constexpr uint32_t TA_STREAM_ITEM_SIZE = 6;      // code, stream id u32, result code u8

// The whole size of the item at `item`, or 0 when its code is invalid or it
// would run past `end` (the end of its list): every reader stops there.
uint32_t trigaction_itemsize(const uint8_t *item, const uint8_t *end);

// The items of a list whose count has been checked to fit its storage.
inline const uint8_t *trigactions_items(const uint8_t *list) { return list + TRIGACTIONS_HEADER_SIZE; }
uint16_t trigactions_bytes(const uint8_t *list);
