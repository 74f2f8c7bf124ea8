#include "app/receipt/products.h"

#include <cstring>

#include "app/blocks/blocks.h"
#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/logger.h"
#include "app/receipt/prodscan.h"
#include "app/receipt/receipt.h"
#include "app/road/filter.h"
#include "app/road/linebuff.h"
#include "app/script_api.h"
#include "app/trigger/actions.h"
#include "app/trigger/trigger.h"
#include "app/util/saturate.h"
#include "bsp/debug.h"

namespace {

constexpr int AMOUNT_TEXT_SIZE = 16;
constexpr int32_t ONE_UNIT = 100;  // quantities in hundredths of a unit
constexpr uint16_t DISCOUNT_MODE_MASK = 0x300;
constexpr uint16_t DISCOUNT_MAGNITUDE = 0x000;
constexpr uint16_t DISCOUNT_LITERAL = 0x100;
constexpr uint16_t PARSE_SIGNED_PRODUCTS = 0x0040;

const xwchar_t LABEL_PRICE[] = {'p', 0};
const xwchar_t LABEL_DISCOUNT[] = {'x', 0};
const xwchar_t LABEL_TOTAL[] = {'t', 0};
const xwchar_t LABEL_RF[] = {'r', 'f', 0};
const xwchar_t LABEL_RBC[] = {'r', 'b', 'c', 0};
const xwchar_t UNKNOWN_TEXT[] = {'?', 0};
const xwchar_t ONE_TEXT[] = {'1', 0};

PRODUCTREC product_list[PRODUCT_LIST_MAX];
int product_count;
int product_index;
int product_num;
SCANREC scandata;

int32_t magnitude(int32_t v) { return v < 0 ? saturate_i32(-static_cast<int64_t>(v)) : v; }

// "%0.2lf" of hundredths: the sign, the whole units (at least a 0), the point
// and two decimals.
void write_amount(int32_t hundredths, xwchar_t (&out)[AMOUNT_TEXT_SIZE]) {
  const auto bits = static_cast<uint32_t>(hundredths);
  uint32_t left = hundredths < 0 ? 0u - bits : bits;
  xwchar_t back[AMOUNT_TEXT_SIZE];  // filled from its end
  int at = AMOUNT_TEXT_SIZE;
  for (int decimal = 0; decimal < 2; ++decimal, left /= 10) back[--at] = static_cast<xwchar_t>('0' + left % 10);
  back[--at] = '.';
  do {
    back[--at] = static_cast<xwchar_t>('0' + left % 10);
    left /= 10;
  } while (left != 0);
  if (hundredths < 0) back[--at] = '-';
  int n = 0;
  while (at < AMOUNT_TEXT_SIZE) out[n++] = back[at++];
  out[n] = 0;
}

// The new field's text, as parser_add_field gives it.
xwchar_t *add_amount_field(RESULTREC *rec, const xwchar_t *label, int32_t hundredths) {
  xwchar_t wide[AMOUNT_TEXT_SIZE];
  write_amount(hundredths, wide);
  return parser_add_field(rec, label, wide);
}

bool parse_opt(uint16_t bits) { return config && (config->parseOpts & bits); }

// text: the discount field's, or null.
int32_t discount_of(const xwchar_t *text) {
  if (!text) return 0;
  const int32_t x = get_cents(text);
  switch (config->parseOpts & DISCOUNT_MODE_MASK) {
    case DISCOUNT_MAGNITUDE: {
      const int32_t d = saturate_i32(-static_cast<int64_t>(magnitude(x)));
      debug_write(0, "Ex disc (mag) = %ld\r\n", d);
      return d;
    }
    case DISCOUNT_LITERAL: debug_write(0, "Ex disc (lit) = %ld\r\n", x); return x;
    default: return x;
  }
}

// Takes the fields of a record that is read no more, leaving it empty: what
// a copy would give, without a copy of every label and text.
void take_fields(RESULTREC *to, RESULTREC *from) {
  clearResultRec(to);
  const int used = from->fieldcount < PARSER_MAX_FIELDS ? from->fieldcount : PARSER_MAX_FIELDS;
  for (int i = 0; i < used; ++i) {
    to->fields[i] = from->fields[i];
    from->fields[i] = FIELDSTRUCT{};
  }
  to->fieldcount = from->fieldcount;
  to->ok = from->ok;
  to->ready = from->ready;
  from->fieldcount = 0;
}

void save_product(RESULTREC *fields, bool take);

// The scanner's candidate is only marked used once handed out: its fields
// move to the product.
void scan_callback(RESULTREC *product) { save_product(product, true); }

}  // namespace

void products_init() { scanInit(config->prodLayout, &scandata); }
void products_terminate() {
  scanReset(&scandata);
  scandata = SCANREC{};  // its formats point into the image, which goes with the stop
  clear_products();
  product_num = 0;
}
void products_new_layout() { scanReinit(config->prodLayout, &scandata); }
void products_reset_scanner() { scanReset(&scandata); }
void products_reset_number() { product_num = 0; }
void products_scan_line(const xwchar_t *line, int length) { scanProduct(line, scan_callback, &scandata, length); }
void products_flush() { scanFlush(scan_callback, &scandata); }

void clear_products() {
  for (int i = 0; i < product_count; ++i) clearResultRec(&product_list[i].res);
  product_count = 0;
}

int products_captured() { return product_count; }
const PRODUCTREC *product_at(int index) { return index >= 0 && index < product_count ? &product_list[index] : nullptr; }

void saveProduct(RESULTREC *fields) { save_product(fields, false); }

namespace {

// Completes a product into p. A field's text stays where it is while its
// sign is normalized and while other fields are added: an added one is
// taken from where it was added. take: the fields move to the product,
// leaving `fields` empty.
void complete_product(RESULTREC *fields, bool take, PRODUCTREC &p) {
  logger_trace("Act-Save Prod");
  const xwchar_t *qty_label = config->quantityfield;
  const xwchar_t *amount_label = config->amountfield;
  xwchar_t *qty_text = parser_field_text(fields, qty_label);
  if (!qty_text) qty_text = parser_add_field(fields, qty_label, ONE_TEXT);
  // Signs move in place: the texts found stay the fields' texts (the same
  // one when two labels are equal).
  parser_negnormalize_text(qty_text);
  xwchar_t *amount_text = parser_field_text(fields, amount_label);
  parser_negnormalize_text(amount_text);
  int32_t qty = qty_text ? get_cents(qty_text) : ONE_UNIT;
  int32_t price = 0;
  xwchar_t *price_text = parser_field_text(fields, LABEL_PRICE);
  if (price_text) {
    price = get_cents(price_text);
    parser_negnormalize_text(price_text);
  }
  const int32_t discount = discount_of(findfield(fields, LABEL_DISCOUNT));
  int32_t amount = 0;
  bool computed = false;
  if (!amount_text && price_text) {
    computed = true;
    // 64-bit and held at the ends of the range: a price times a quantity never wraps.
    amount = saturate_i32(static_cast<int64_t>(magnitude(price)) * magnitude(qty) / ONE_UNIT);
    if (price < 0 || qty < 0) amount = saturate_i32(-static_cast<int64_t>(amount));
    amount_text = add_amount_field(fields, amount_label, amount);
  }
  bool negative = false;
  if (amount_text) {
    negative = amount_text[0] == '-';
    // The amount worked out here is taken as it is: its text may be longer
    // than a read-back number may be.
    const int32_t cents = computed ? amount : get_cents(amount_text);
    amount = negative ? saturating_add(cents, -discount) : saturating_add(cents, discount);
  }
  if (parse_opt(PARSE_SIGNED_PRODUCTS) && (negative || qty < 0 || filter_signs_forced_negative())) {
    parser_makenegative(fields, qty_label);
    parser_makenegative(fields, amount_label);
    parser_makenegative(fields, LABEL_PRICE);
    qty = saturate_i32(-static_cast<int64_t>(magnitude(qty)));
    amount = saturate_i32(-static_cast<int64_t>(magnitude(amount)));
  }
  add_amount_field(fields, LABEL_TOTAL, amount);
  if (!findfield(fields, LABEL_RF)) parser_add_field(fields, LABEL_RF, UNKNOWN_TEXT);
  if (!findfield(fields, LABEL_RBC)) parser_add_field(fields, LABEL_RBC, UNKNOWN_TEXT);
  if (take) {
    take_fields(&p.res, fields);
  } else {
    copyResultRec(&p.res, fields);
  }
  p.value = amount;
  p.qty = qty / ONE_UNIT;
}

void save_product(RESULTREC *fields, bool take) {
  if (fields && product_count < PRODUCT_LIST_MAX) complete_product(fields, take, product_list[product_count++]);
}

}  // namespace

trandata_result processProduct(const PRODUCTREC &product) {
  logger_trace("Act-Proc Prod");
  ++product_num;
  return receiptSaveProduct(&product.res, product.value, product.qty, product_num);
}

void run_product_triggers() {
  if (product_count > 0) processProduct(product_list[0]);
  for (product_index = 0; product_index < product_count; ++product_index) {
    PRODUCTREC &p = product_list[product_index];
    const uint8_t *walk = nexttrigger(nullptr);
    const uint8_t *trigger = nullptr;
    const uint8_t *actions = nullptr;
    int copies = 0;
    while (blocklist.count < BLOCK_LIST_MAX &&
           checkproducttriggers(&p.res, 1, 1, &actions, &copies, &walk, true, false, p.qty, p.value, &trigger)) {
      triggerrec_t t;
      if (!trigger_read(trigger, &t)) break;
      const bool inhibit = suppressed_pass_inhibits(t);
      bool eop = false;  // an end of page asked here has no effect
      bool scan = filter_scan_products();
      processActions(trigger, actions, action_copies(copies), nullptr, &eop, nullptr, inhibit, &scan, p.qty, p.value,
                     false);
    }
    if (product_index + 1 < product_count) processProduct(product_list[product_index + 1]);
  }
  clear_products();
}

// Not held in the line's list: recorded at once, it waits for no trigger,
// and a script may add any number on one line.
trandata_result filter_saveProduct(RESULTREC *fields) {
  if (!fields) return TRANDATA_DONE;
  PRODUCTREC product{};
  complete_product(fields, true, product);
  const trandata_result status = processProduct(product);
  clearResultRec(&product.res);
  return status;
}
