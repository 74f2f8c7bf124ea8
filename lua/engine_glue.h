/* The engine services that the interpreter's own sources call: the
   engine's formatter and the configuration image. C linkage, and no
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

#ifdef __cplusplus
}
#endif

#endif
