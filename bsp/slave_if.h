/* The engine library's interface to its host: the callback record, the
 * parameter record and the sixteen exports. Included by the engine and by
 * every program that loads it; plain C so either side may be written in C. */
#ifndef SLAVE_IF_H
#define SLAVE_IF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host callbacks and values, handed to slaveinit by value. Slot order is
 * part of the interface. Pointers and callbacks take the platform's width. */
typedef struct ifparams_t {
  int (*streamput)(int stream, uint8_t c); /* nonzero: the host took the byte */
  void (*dbgmsg)(uint8_t c);
  void (*posmsg)(uint16_t kind, const uint8_t *msg, uint16_t len);
  void (*netsend)(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len);
  uint16_t (*netopen)(uint16_t port);
  uint8_t (*upgradepol)(void); /* 2: host-program upgrades are disabled */
  void (*event)(uint8_t code);
  void (*readprop)(uint8_t *, uint8_t *, int);  /* kept, never called */
  void (*writeprop)(uint8_t *, uint8_t *, int); /* kept, never called */
  int (*allownewconfig)(void);
  void (*dbgmsg2)(const uint8_t *action, const uint8_t *name, int val);
  uint32_t pos_id;
  uint32_t version;
  const char *datadir; /* ends in a path separator; valid until the library is unloaded */
  uint32_t (*getticks)(void);
  void (*memtrack)(const char *action, const void *p1, const void *p2, const char *loc, int size);
  void (*track)(const char *loc);
  void (*set_persistent)(const char *name, const char *value);
  void (*get_persistent)(const char *name, char *buf, int buflen);
  void (*render_image)(const void *data, int len);
  void (*render_text)(const void *text, int len); /* len UTF-16 code units */
  void (*set_alert_image)(const char *guid, const char *token);
  void (*display_alert_image)(int index_start, int index_end, int cycle_time, const char *token,
                              uint8_t cancel_btn);
} ifparams_t;

/* A host message kind that only the host sends (slave_pos_send, no text
 * needed): the host stops, and moves the engine's clock on only to pass the
 * waits of the print road (the pause that releases the last lines). Script
 * timers keep to the time they were told it, so that none not yet due runs
 * at the stop. */
#define SLAVE_KIND_STOPPING 4

/* Engine parameters, handed to slave_setparams by value. */
typedef struct slaveparam_t {
  int32_t suppress;
  int32_t scan_framing;
  uint32_t secondary;
  int32_t noreply;
} slaveparam_t;

/* The exports, as X(name, result, parameters): one list for declaring them
 * here and for binding them by name in a host. */
#define SLAVE_EXPORTS(X)                                                                          \
  X(slave_activate, int, (void)) /* 1: the activation block queued; 0: none, or its job refused */ \
  X(slave_get_lua_value, void,                                                                    \
    (const uint8_t *rootname, uint16_t index, const uint8_t **name, const uint8_t **value))       \
  X(slave_get_lua_value_by_name, void,                                                            \
    (const uint8_t *rootname, const uint8_t *name, const uint8_t **value))                        \
  X(slave_get_object, int,                                                                        \
    (const uint8_t *guid, const void **data, uint8_t *flags, const void **name, int *namelen))    \
  X(slave_net_active, int, (void))                                                                \
  X(slave_net_rx, void,                                                                           \
    (uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len))           \
  X(slave_pos_send, void, (uint16_t kind, const uint8_t *msg, uint16_t len))                      \
  X(slave_printer_name, const char *, (void))                                                     \
  X(slave_process_event, void, (const char *event))                                               \
  X(slave_put_lua_value, void, (const uint8_t *rootname, const uint8_t *name, const uint8_t *value)) \
  X(slave_setparams, void, (slaveparam_t params))                                                 \
  X(slave_status, void, (void))                                                                   \
  X(slave_stream_to_slave, int, (int stream, uint8_t c))                                          \
  X(slaveinit, void, (ifparams_t params))                                                         \
  X(slaveservice, void, (void))                                                                   \
  X(slaveterminate, void, (void))

#if defined(_WIN32)
#define SLAVE_API __declspec(dllexport)
#else
#define SLAVE_API __attribute__((visibility("default")))
#endif

#define SLAVE_DECLARE_EXPORT(name, result, params) SLAVE_API result name params;
SLAVE_EXPORTS(SLAVE_DECLARE_EXPORT)
#undef SLAVE_DECLARE_EXPORT

/* Pointer types of the exports, name##_f, for hosts that bind them by name. */
#define SLAVE_DECLARE_EXPORT_TYPE(name, result, params) typedef result(*name##_f) params;
SLAVE_EXPORTS(SLAVE_DECLARE_EXPORT_TYPE)
#undef SLAVE_DECLARE_EXPORT_TYPE

#ifdef __cplusplus
}
#endif

#endif
