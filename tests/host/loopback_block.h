// A /30 block of loopback addresses of a test's own, as "127.a.b.": .1 the
// host, .2 the engine's answering address, .3 the block's broadcast
// address, where the engine listens. Random, so tests side by side do not
// meet.
#pragma once

#include <random>
#include <string>

namespace hosttest {

inline std::string fresh_block() {
  std::random_device rd;
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + ".";
}

// TavolyNb.ini that keeps a started host's engine ports on a block of its
// own. Bound on every address, a host would hold the site link's port 22271
// against the engine tests running beside it, whose site controllers bind it
// on loopback addresses of their own.
inline std::string own_block_ini(const std::string &block = fresh_block()) {
  return "[Network]\nBinding=" + block + "1\nNetmask=255.255.255.252\n";
}

// TavolyNb.ini for a host whose engine runs on another machine, reached on
// that block at "port": output to the print log, no POS input.
inline std::string remote_engine_ini(const std::string &block, int port) {
  return "[Network]\nPosID=1\nBinding=" + block + "1\nNetmask=255.255.255.252\nPort=" + std::to_string(port) +
         "\n[Misc]\nSlaveLocal=0\nOutputPrn=LOG\n[Printer]\nInputEnabled=0\n";
}

}  // namespace hosttest
