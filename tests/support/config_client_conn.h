// The platform configuration client's bus connection for a test program: one
// connection on the program's shared private bus (shared_bus_address), on a
// loop of its own, bound to the configuration client. Header only: the tests
// that use it link the platform and its configuration client.
#ifndef KES_TEST_CONFIG_CLIENT_CONN_H
#define KES_TEST_CONFIG_CLIENT_CONN_H

#include "cbus.h"
#include "fdloop.h"
#include "test_support.h"
#include "vorn_config.h"

namespace testsupport
{

// Made on the first call with that call's name; later calls return the same
// connection. Null when the connection could not be made.
inline cbus_conn_t *config_client_conn(const char *name)
{
    static _fdloop_t *loop = fdloop_init();
    static cbus_conn_t *conn = [name] {
        shared_bus_address();
        cbus_conn_t *c = cbus_conn_create(loop, name);
        config_init_cbus(c, nullptr);
        return c;
    }();
    return conn;
}

} // namespace testsupport

#endif
