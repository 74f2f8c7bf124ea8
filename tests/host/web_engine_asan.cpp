// Chromium, inside Qt WebEngine, frees some objects through a base class of
// another size; the address sanitizer's check of that is off for the tests
// that load it. Its own leaks stay with the library (sandbox.cpp).
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0"; }
