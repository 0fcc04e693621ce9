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

void RecordingDatabase::record(const char *op, const char *path, const std::string &v,
                               unsigned type)
{
    calls.push_back(Call{op, path != nullptr, path ? path : "", v, type});
}

int RecordingDatabase::read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
                            unsigned *type)
{
    record("read", recordPath, "", *type);
    if (answer == 0 && bufLen > value.size()) {
        std::memcpy(buf, value.data(), value.size());
        *len = static_cast<unsigned>(value.size());
        *type = KES_CONFIG_TYPE_STRING;
    }
    return answer;
}

int RecordingDatabase::write(const char *recordPath, const void *v, unsigned len, unsigned type)
{
    record("write", recordPath, std::string(static_cast<const char *>(v), len), type);
    if (onWrite) onWrite(calls.back());
    return answer;
}

ConfigDatabase *server_started()
{
    static ConfigDatabase *created = [] {
        setenv("VORN_LOG", "stderr", 1);
        testsupport::shared_bus_address();
        kes_config_server_init(harness::loop());
        return kes_db;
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
    kes_config_write_put(&out[0], type, static_cast<uint32_t>(value.size()));
    return out + value;
}

} // namespace serverfix
