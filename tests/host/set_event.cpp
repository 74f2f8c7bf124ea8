// Sets the named event given as the only argument; exits 0 when someone waited on it.
#include "host/platform/named_event.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  return platform::set_named_event(argv[1]) ? 0 : 1;
}
