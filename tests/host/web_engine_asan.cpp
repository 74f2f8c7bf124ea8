// Chromium, inside Qt WebEngine, frees some objects through a base class of
// another size; the address sanitizer's check of that is off for the tests
// that load it. So is the leak check at exit: Chromium's threads still run
// then, and the leak checker's tracer, stopping them, could crash after
// every test had passed.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
