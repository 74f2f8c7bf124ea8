// Linked into the sanitizer-built programs that load Qt WebEngine (the host
// and the tests that open the browser): Chromium, inside it, frees some
// objects through a base class of another size, which the address
// sanitizer would stop the program for as soon as a page opens; that check
// is off. So is the leak check at exit: Chromium's threads still run then,
// and the leak checker's tracer, stopping them, could crash the program
// after it had ended well.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
