// Shared pieces of the server's unit tests: a database that records what
// routing hands it, standard-error capture for log lines, and the server
// started once per test program on the private bus.
#ifndef KES_SERVER_FIXTURES_H
#define KES_SERVER_FIXTURES_H

#include "cbus.h"
#include "config_database.h"
#include "test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace serverfix
{

// Records every operation; read answers `answer` with the text `value`.
class RecordingDatabase : public ConfigDatabase
{
  public:
    struct Call {
        std::string op;
        bool hasPath;
        std::string path;
        std::string value;
        unsigned type;
    };

    explicit RecordingDatabase(std::string name) : name_(std::move(name)) {}

    const char *getName() const override { return name_.c_str(); }
    void sync() override { record("sync", nullptr, "", 0); }
    void shutdown() override {}
    int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
             unsigned *type) override;
    int readm(const char *pattern, ConfigReadmCallback, void *) override
    {
        record("readm", pattern, "", 0);
        return answer;
    }
    int write(const char *recordPath, const void *value, unsigned len, unsigned type) override;
    int delm(const char *pattern) override
    {
        record("delm", pattern, "", 0);
        return answer;
    }
    int status(const char *recordPath, unsigned *) override
    {
        record("status", recordPath, "", 0);
        return answer;
    }
    void factoryReset() override {}
    void sendChangeNotifications(ConfigChangeCallback) override {}
    void removeDeleted() override {}
    int readDbFile() override { return 0; }

    std::vector<Call> calls;
    int answer = 0;
    std::string value = "v";
    // Run after each write has been recorded.
    std::function<void(const Call &)> onWrite;

  private:
    void record(const char *op, const char *path, const std::string &value, unsigned type);
    std::string name_;
};

// Starts the server on the test program's loop and private bus on first use;
// returns the database it created.
ConfigDatabase *server_started();
// A second connection on the same loop, for sending and receiving signals.
cbus_conn_t *client_conn();

// A write payload: header and value bytes.
std::string write_payload(int32_t type, const std::string &value);
using testsupport::int_bytes;

} // namespace serverfix

#endif
