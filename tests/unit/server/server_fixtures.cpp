#include "server_fixtures.h"

#include "config_proto.h"
#include "loop_harness.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace serverfix
{

// Builds the objects the tests share, each in a function-local static whose initializer runs once,
// on the first call. The client connection starts the server first; the server in turn gets its
// fake database before it is initialised on the harness loop.
ConfigDatabase *server_started()
{
    static ConfigDatabase *created = [] {
        setenv("VORN_LOG", "stderr", 1);
        testsupport::shared_bus_address();
        static FakeDatabase db;
        config_server_use_database(&db);
        kes_config_server_init(harness::loop());
        return static_cast<ConfigDatabase *>(&db);
    }();
    return created;
}

cbus_conn_t *client_conn()
{
    static cbus_conn_t *conn = [] {
        server_started();
        return cbus_conn_create(harness::loop(), "server_unit_client");
    }();
    return conn;
}

std::string write_payload(int32_t type, const std::string &value)
{
    std::string out(KES_CONFIG_WRITE_HDR_SIZE, '\0');
    // The size put into the header counts the value bytes alone, without the header.
    kes_config_write_put(&out[0], type, static_cast<uint32_t>(value.size()));
    return out + value;
}

} // namespace serverfix
