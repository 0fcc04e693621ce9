// The server's database side: the abstract configuration store that name
// routing hands record paths to, and the one implementation, which keeps
// every setting in the device's settings web service.
#ifndef KES_CONFIG_DATABASE_H
#define KES_CONFIG_DATABASE_H

#include "config_server.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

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
    virtual int write(const char *recordPath, const void *value, unsigned len, unsigned type) = 0;
    virtual int delm(const char *pattern) = 0;
    virtual int status(const char *recordPath, unsigned *status) = 0;
    virtual void factoryReset() = 0;
    virtual void sendChangeNotifications(ConfigChangeCallback cb) = 0;
    virtual void removeDeleted() = 0;
    virtual int readDbFile() = 0;
};

// What one HTTP exchange collects. Both texts are malloc blocks owned by the
// response and released with it; each stays zero-terminated. Bytes beyond the
// collection limits are dropped and the text is marked cut, so a web service
// cannot make the server hold more than the limits.
struct HttpResponse {
    char *header = nullptr;
    uint32_t headerLen = 0;
    char *body = nullptr;
    uint32_t bodyLen = 0;
    bool headerCut = false;
    bool bodyCut = false;

    HttpResponse() = default;
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;
    ~HttpResponse();
};

// Collection limits of one exchange. The body limit lies above the largest
// read a request can ask for, so that a cut value is still told apart from
// one that fits.
constexpr uint32_t kHttpHeaderMax = 16u * 1024u;
constexpr uint32_t kHttpBodyMax = CONFIG_SERVER_READ_MAX + 1u;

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
    // malloc block the caller releases. Raises the given assertion lines when
    // memory runs out.
    char *settingUrl(const char *recordPath, int addressLine, int copyLine);
    void setCommonOptions(const char *url, HttpResponse *response);
    // Replaces curlHandle with a fresh handle on the same connections before
    // an exchange; false (the old handle kept) when none can be made.
    bool renewHandle();

    uint32_t itemCount;
    uint32_t bytesWritten;
    uint32_t bytesRead;
    CURL *curlHandle;
    // The connections to the web service, shared by the successive handles.
    CURLSH *connectionShare;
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

// The libcurl header and body callbacks of every exchange; response is the
// exchange's HttpResponse. Declared here for the fuzz target.
size_t config_database_collect_header(char *chunk, size_t size, size_t count, void *response);
size_t config_database_collect_body(char *chunk, size_t size, size_t count, void *response);

#endif
