/* Types shared by the configuration client library and the platform's
 * configuration client. */
#ifndef KES_CONFIG_TYPES_H
#define KES_CONFIG_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KES_CONFIG_TYPE_ZERO = 0,
    KES_CONFIG_TYPE_BLOB = 1,
    KES_CONFIG_TYPE_STRING = 2,
    KES_CONFIG_TYPE_INT = 3,
};

typedef struct kes_config_item {
    int32_t type;
    const char *name;
    void *value;
    uint32_t size;
    uint32_t length;
    int32_t result;
} kes_config_item_t;

#ifdef __cplusplus
}
#endif
#endif
