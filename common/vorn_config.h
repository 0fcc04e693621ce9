/* The platform's client of the device's main configuration service, which
 * holds the names beginning "cfg.". Every call returns 0 on success, else a
 * negative code: the service's own failure code from its reply (-1 no such
 * setting, -2 bad request, -3 the service failed, -4 the service does not
 * answer this program's user), or one of the client's
 * codes below. These numbers are not the configuration protocol's codes of
 * config_proto.h, which reuse -10...-13 with other meanings. */
#ifndef VORN_CONFIG_H
#define VORN_CONFIG_H

#include "cbus.h"
#include "kes_config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Failures of the platform configuration client itself. */
enum vorn_config_result {
    VORN_CONFIG_OK = 0,
    /* config_init_cbus has not bound the client to a connection (or bound it
     * to none). */
    VORN_CONFIG_ERR_NOT_BOUND = -10,
    /* The request could not be sent, or no reply came (cbus_get_reply
     * failed). */
    VORN_CONFIG_ERR_BUS = -11,
    /* The reply does not hold what its layout or its lengths declare, or the
     * service answered with a code outside its own; nothing was copied out. */
    VORN_CONFIG_ERR_BAD_REPLY = -12,
    /* The stored value is not of the type the call reads. */
    VORN_CONFIG_ERR_WRONG_TYPE = -13,
};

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
