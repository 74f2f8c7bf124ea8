// How long a test waits for something that must happen (a window mapped, a
// byte arrived, a line logged, a process ended): far above what it takes
// on a loaded machine. A test waits for the event, never for the time;
// only a check that something does not happen waits a fixed while.
#pragma once

#include <chrono>

namespace hosttest {

inline constexpr std::chrono::milliseconds kEventTimeout = std::chrono::seconds(60);

}  // namespace hosttest
