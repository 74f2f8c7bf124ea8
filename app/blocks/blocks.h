// Block lists: what the receipt engine inserts into the printer stream, and
// printing one block by its kind.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"
#include "app/value/vvm_pool.h"

enum BlockPos : uint32_t { bpBefore = 0, bpOver = 1, bpAfter = 2 };

constexpr int BLOCK_LIST_MAX = 256;
constexpr int RENDER_TEXT_MAX = 4096;  // UTF-16 units of a rendered block
constexpr int VVM_KEY_SIZE = 64;       // a value-service key and its NUL

struct BLOCKREC {
  uint32_t id;  // data-block id (low 16 bits) or remote stream number
  BlockPos pos;
  uint8_t rescode;
  uint16_t trigid;  // whose fired data become transaction fields; 0 for jobs
  bool voucher;
  bool ignore_doc_flag;
  bool is_stream;
};

struct block_list_t {
  BLOCKREC list[BLOCK_LIST_MAX];
  int count;
};

extern block_list_t blocklist;      // the current line's, a check's or a deferred job's
extern block_list_t chitblocklist;  // the immediate job's

void blocklist_empty(block_list_t *list);
bool addBlock(const BLOCKREC &block);  // false when the list is full
bool addBlockList(const BLOCKREC &block, block_list_t *list, int max);
bool blocksInPosition(BlockPos position);
bool printblockcheck(const BLOCKREC &block, BlockPos position);
void print_block(const BLOCKREC &block, bool onreceipt);

// The value service: a block that asks it makes the filter wait for the
// answer of one key; the last key of each context decides result codes.
using vvm_context_t = vvm_pool_context_t;
bool blocks_value_wait();     // asks the pool; true while the awaited answer has not come
bool blocks_value_pending();  // the same, without asking
const char *blocks_context_key(vvm_context_t context);
void blocks_reset_value_keys();
