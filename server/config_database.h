// The server's database side: the abstract configuration store that name
// routing hands record paths to, and the one implementation, which keeps
// every setting in the device's settings web service.
#ifndef KES_CONFIG_DATABASE_H
#define KES_CONFIG_DATABASE_H

#include "config_server.h"
#include "http_exchange.h"

#include <cstddef>
#include <cstdint>

// One item of a multi-read: the record path and the value buffer in, the
// value and its results out. Pointers are the caller's.
struct ConfigReadItem {
    const char *recordPath;
    void *buf;
    unsigned bufLen;
    unsigned len;  // out: the value's length
    unsigned type; // in: the type asked for; out: the type delivered
    int result;    // out: what read() would return
};

class ConfigDatabase
{
  public:
    virtual ~ConfigDatabase() {}
    virtual const char *getName() const = 0;
    virtual void sync() = 0;
    virtual void shutdown() = 0;
    // *type: in the type asked for, out the type delivered.
    virtual int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
                     unsigned *type) = 0;
    virtual int readm(const char *pattern, ConfigReadmCallback cb, void *ctx) = 0;
    // Reads every item as read() would, each item's results in the item; a
    // database may carry out the reads at once. This one reads them in turn.
    virtual void readMany(ConfigReadItem *items, unsigned n);
    virtual int write(const char *recordPath, const void *value, unsigned len, unsigned type) = 0;
    virtual int delm(const char *pattern) = 0;
    virtual int status(const char *recordPath, unsigned *status) = 0;
    virtual void factoryReset() = 0;
    virtual void sendChangeNotifications(ConfigChangeCallback cb) = 0;
    virtual void removeDeleted() = 0;
    virtual int readDbFile() = 0;
};

class DovraConfigDatabase : public ConfigDatabase
{
  public:
    // baseUrl: the settings web service's base address; null takes the
    // deployment setting (or its default).
    explicit DovraConfigDatabase(const char *name, const char *baseUrl = nullptr);
    ~DovraConfigDatabase() override;
    DovraConfigDatabase(const DovraConfigDatabase &) = delete;
    DovraConfigDatabase &operator=(const DovraConfigDatabase &) = delete;

    const char *getName() const override { return name; }
    void sync() override {}
    void shutdown() override { readOnly = true; }
    int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
             unsigned *type) override;
    int readm(const char *pattern, ConfigReadmCallback cb, void *ctx) override;
    // Up to kHttpParallelMax GETs at once on separate kept connections; each
    // item's results are those read() gives.
    void readMany(ConfigReadItem *items, unsigned n) override;
    int write(const char *recordPath, const void *value, unsigned len, unsigned type) override;
    int delm(const char *pattern) override;
    int status(const char *recordPath, unsigned *status) override;
    void factoryReset() override {}
    void sendChangeNotifications(ConfigChangeCallback) override {}
    void removeDeleted() override {}
    int readDbFile() override { return 0; }

    void setClean() {}
    void printStatistics();

    const char *baseUrl() const { return settingsBaseUrl; }

  private:
    // The setting's address: base address plus the encoded record path; a
    // malloc block the caller releases. Raises the assertion of the given
    // sites (kes_assert_sites.h) when memory runs out.
    char *settingUrl(const char *recordPath, int addressSite, int copySite);
    // A read's result from its exchange's answer, as read() returns it.
    int takeReadAnswer(HttpResponse *response, void *buf, unsigned bufLen, unsigned *len,
                       unsigned *type);

    uint32_t itemCount;
    uint32_t bytesWritten;
    uint32_t bytesRead;
    // Every exchange with the web service goes through this, on connections
    // kept across the exchanges; members defined in other files (exchanges
    // of other kinds) use it too.
    HttpExchanger http;
    char *name;
    bool readOnly;
    char *settingsBaseUrl;
};

extern "C" {
// Writes the address form of a record path: every '.' becomes '/', and every
// byte of a segment outside letters, digits, '-', '_' and '~' becomes %XX, so
// that no record path can add a query, a fragment, a host or a dot segment to
// the address. Returns the encoded length (terminator not counted); writes
// the text and its terminator only when dst is not null and size exceeds that
// length.
size_t config_database_path_encode(const char *recordPath, char *dst, size_t size);
}

#endif
