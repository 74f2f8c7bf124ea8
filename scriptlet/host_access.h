// The host's access to global tables: the entry points are declared in
// scriptlet.h; this is what the scriptlet host itself needs of them.
#pragma once

// Frees the texts last handed to the host, when the interpreter closes.
void scriptlet_release_host_texts();
