#include "journal_site.h"

#include <chrono>
#include <filesystem>

#include "app/blocks/datablocks.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "net/service_wire.h"
#include "support/object.h"

namespace journal_site {

namespace {

constexpr const char *COUNT_SCRIPT = "seq = (seq or 0) + 1";
constexpr const char *RECORD_SCRIPT = "seq = (seq or 0) + 1 journ.send({rec = seq}, 7, 'JOURNAL')";

std::string image(const char *script) {
  namespace tf = trigger_file;
  return imagebuild::build_image({{"/control.rfs", escpos::receipt_printer_table()},
                                  {"/um_437", escpos::pc437_map_table()},
                                  {"/trigger.rfs", tf::file({tf::text(1, u"ITEM", {tf::after_block(1)})})},
                                  {"/data.rfs", config_files::data_file({{1, script, "", boDataKindScript}})}});
}

// The options with their data directory holding the configuration.
enginehost::Options with_image(enginehost::Options options, const char *script) {
  std::filesystem::create_directories(options.data_dir + "data");
  enginehost::write_file(options.data_dir + "data/config.img", imagebuild::stored_config(image(script), 1));
  return options;
}

}  // namespace

std::string receipt(int lines) {
  std::string r;
  for (int i = 1; i <= lines; ++i) r += receipts::text_line("ITEM " + std::to_string(i) + " Milk 1.15");
  return r + receipts::text_line("TOTAL") + receipts::partial_cut(0);
}

int record_of(const std::string &payload) {
  object_t *tree = nullptr;
  auto len = static_cast<uint32_t>(payload.size());
  if (object_deserialize(&tree, reinterpret_cast<const uint8_t *>(payload.data()), &len) != 0) return 0;
  const object_t *rec = object_map_get(tree, "rec");
  const int n = rec && object_is_type(rec, OBJ_TYPE_INTEGER) ? object_get_integer(rec) : 0;
  object_destroy(tree);
  return n;
}

Site::Site(enginehost::Options options, bool send_records)
    : e(with_image(std::move(options), send_records ? RECORD_SCRIPT : COUNT_SCRIPT), true) {
  serve_until([&] { return e.host().has_debug_line("scriptlet init ok"); }, 10000);
}

void Site::serve(uint32_t ms, const std::function<void(double)> &step_done) {
  serve_until([] { return false; }, ms, step_done);
}

bool Site::serve_until(const std::function<bool()> &done, uint32_t limit_ms,
                       const std::function<void(double)> &step_done) {
  const uint32_t step = 25;
  for (uint32_t waited = 0; !done(); waited += step) {
    if (waited >= limit_ms) return false;
    const auto start = std::chrono::steady_clock::now();
    e.run(step);
    if (step_done) step_done(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    answer_new();
  }
  return true;
}

void Site::answer_new() {
  using namespace sitepeer;
  for (; answered_ < e.service_messages.size(); ++answered_) {
    const ServiceMessage &m = e.service_messages[answered_];
    if (!answering || m.type != T_SEND || !readable_send(m.payload)) continue;
    const Send s = parse_send(m.payload);
    e.to_engine(reliable(next_id_++, T_SEND_ACK, send_ack(s.trace, 0)));
    if (s.method == METHOD)
      taken.push_back(record_of(s.payload));
    else
      e.to_engine(reliable(next_id_++, T_RESPONSE, response(s.trace, 0, 1)));
  }
}

}  // namespace journal_site
