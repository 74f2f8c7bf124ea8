// `crypt`'s key schedule outlives each script but not the interpreter.
#pragma once

// Forgets the key set last, clearing it from memory.
void lcrypt_terminate();
