/* The platform's client of the device's main configuration service, which
 * holds the names beginning "cfg.". Every call returns 0 on success. */
#ifndef VORN_CONFIG_H
#define VORN_CONFIG_H

#include "cbus.h"
#include "kes_config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int config_init_cbus(cbus_conn_t *conn, cbus_conn_t *signal_conn);
int config_read_int(const char *name, int32_t *value);
int config_read_string(const char *name, char *buf, uint32_t size);
/* items: one malloc block of count records whose pointers point into it. */
int config_readm(const char *pattern, uint32_t *count, kes_config_item_t **items);

#ifdef __cplusplus
}
#endif
#endif
