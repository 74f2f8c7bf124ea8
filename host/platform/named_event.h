// Named events that another process can set: the waiting side binds a Unix
// datagram socket named after the event, a setter sends it one byte. Sets
// that arrive while nobody waits are folded into one, as with an auto-reset
// event. Only the owner (or the configured group) can reach the socket.
// The byte carries bits that say who set it or what for; a wait gathers
// those of every set it folds.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class wait_result { set, timeout, failed };

class named_event {
 public:
  named_event() = default;
  named_event(const named_event &) = delete;
  named_event &operator=(const named_event &) = delete;
  ~named_event() { close(); }

  // Creates the event "name" ("Global\" prefix allowed) for waiting on.
  // A socket left behind by a process that died is taken over; one that
  // another process still waits on is not. False on failure.
  bool create(const std::string &name);
  // Waits up to timeout_ms for the event to be set; "bits" (when given)
  // gets the bits of every set taken, or-ed.
  wait_result wait(int timeout_ms, std::uint8_t *bits = nullptr);
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Sets the event "name" with "bits" (not 0); false when nobody waits on it.
// Makes no folder.
inline constexpr std::uint8_t kEventSet = 1;
bool set_named_event(const std::string &name, std::uint8_t bits = kEventSet);

// Whether a process waits on the event "name" now; it is not set.
bool named_event_waited_on(const std::string &name);

// The socket path of the event "name"; empty while its folder does not exist.
std::string named_event_path(const std::string &name);

}  // namespace platform
