/* The platform's client of the device's main configuration service, which
 * holds the names beginning "cfg.". Every call returns 0 on success. */
#ifndef VORN_CONFIG_H
#define VORN_CONFIG_H

#include "cbus.h"
#include "kes_config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the client to conn and asks the main configuration service once
 * whether it answers: 0 when it does, non-zero when not. The binding holds
 * either way, and every read asks the service anew. */
int config_init_cbus(cbus_conn_t *conn, cbus_conn_t *signal_conn);
int config_read_int(const char *name, int32_t *value);
int config_read_string(const char *name, char *buf, uint32_t size);
/* items: one malloc block of count records whose pointers point into it. */
int config_readm(const char *pattern, uint32_t *count, kes_config_item_t **items);

#ifdef __cplusplus
}
#endif
#endif
