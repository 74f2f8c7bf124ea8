#include "common/in_process_engine.h"

#include "bsp/slave_if.h"

enginehost::EngineHost &in_process_engine() {
  static enginehost::EngineHost host;
  static const bool started = [] {
    slaveinit(host.callbacks());  // the engine linked into this program, not the loaded library
    return true;
  }();
  (void)started;
  return host;
}

enginehost::Exports linked_exports() {
  enginehost::Exports linked;
#define LINKED_EXPORT(name, result, params) linked.name = ::name;
  SLAVE_EXPORTS(LINKED_EXPORT)
#undef LINKED_EXPORT
  return linked;
}
