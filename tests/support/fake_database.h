// The one fake database of the server's tests and the bus fuzz target,
// installed through the server's seam (config_server_use_database): it
// records every operation handed to it, holds in memory what is written to
// it (a bounded number of settings), and answers as it is told.
#ifndef KES_TEST_FAKE_DATABASE_H
#define KES_TEST_FAKE_DATABASE_H

#include "config_database.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport
{

class FakeDatabase : public ConfigDatabase
{
  public:
    // One operation as it was handed over; value is a write's bytes.
    struct Call {
        std::string op;
        bool hasPath;
        std::string path;
        std::string value;
        unsigned type;
    };
    // Settings held at most; a write of a further one answers
    // KES_CONFIG_ERR_NO_DATABASE, so no input makes the fake grow at will.
    static constexpr size_t kMaxValues = 64;

    explicit FakeDatabase(std::string name = "kescfg") : name_(std::move(name)) {}

    const char *getName() const override { return name_.c_str(); }
    void sync() override { record("sync", nullptr, "", 0); }
    void shutdown() override {}
    // A setting held is delivered as it was written (-6 for another type
    // asked for, -7 and the value cut when it does not fit); any other name,
    // an absent record path too, delivers `fallback` as a string when it
    // fits the buffer.
    int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
             unsigned *type) override;
    // Every setting held whose record path begins with the pattern's text
    // before its '*', handed to cb (when there is one) under the database's
    // name.
    int readm(const char *pattern, ConfigReadmCallback cb, void *ctx) override;
    // Holds the value (type 0 deletes it); an absent path changes nothing.
    int write(const char *recordPath, const void *value, unsigned len, unsigned type) override;
    // Deletes the settings readm would hand over.
    int delm(const char *pattern) override;
    // The status word is the number of settings held.
    int status(const char *recordPath, unsigned *status) override;
    void factoryReset() override { values_.clear(); }
    void sendChangeNotifications(ConfigChangeCallback) override {}
    void removeDeleted() override {}
    int readDbFile() override { return 0; }

    // Holds exactly these settings, and forgets the calls.
    void hold(const std::map<std::string, std::pair<unsigned, std::string>> &values);

    // Every operation that is handed over, in order.
    std::vector<Call> calls;
    // Not 0: every operation (but sync) answers this, having changed and
    // delivered nothing.
    int answer = 0;
    std::string fallback = "v";
    // Run after each write has been recorded.
    std::function<void(const Call &)> onWrite;

  private:
    struct Value {
        unsigned type;
        std::string bytes;
    };
    void record(const char *op, const char *path, const std::string &value, unsigned type);
    // The pattern's text before its '*'.
    static std::string prefix_of(const char *pattern);

    std::string name_;
    std::map<std::string, Value> values_;
};

} // namespace testsupport

#endif
