// The engine linked into a test program, started once per process with a
// host that lives as long as the process: for tests of single modules that
// need the host's clock, data directory or debug channel. Such a program
// must not create another EngineHost.
#pragma once

#include "enginehost/engine_host.h"

enginehost::EngineHost &in_process_engine();

// The exports of the engine linked into this program, for a host that is
// to drive it instead of the loaded library (EngineHost::use_exports).
enginehost::Exports linked_exports();
