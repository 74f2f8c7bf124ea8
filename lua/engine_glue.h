/* The engine services that the interpreter's own sources call: the
   engine's formatter, the configuration image, the CPU ceiling of a run
   and a seed for hashing. C linkage, and no
   engine header, so that Lua's sources stay plain C. */
#ifndef ENGINE_GLUE_H
#define ENGINE_GLUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A number as text ("%ld"), cut to size - 1 characters. */
void engine_glue_number2str(char *out, int size, int32_t n);

/* A pointer as 8 hexadecimal digits ("%p"). */
void engine_glue_pointer2str(char *out, int size, const void *p);

/* One integer item of string.format: form is '%', flags, width and
   precision, 'l' and one of d u x X o. */
void engine_glue_format_int(char *out, int size, const char *form, int32_t n);

/* The file at exactly this path in the mounted configuration image, or
   null; the bytes stay valid while the image is mounted. */
const char *engine_glue_image_file(const char *path, size_t *length);

/* The flag that rises once the running script has spent its CPU time: one
   load to test, at every step of a long loop. A signal handler writes it
   (an int, as sig_atomic_t is). */
const volatile int *engine_glue_ceiling_flag(void);

/* A seed for the interpreter's hashes, new at every start of the program,
   so that no script can choose keys that fall into one slot. Never 0. */
unsigned int engine_glue_seed(void);

#ifdef __cplusplus
}
#endif

#endif
