// The HTTP settings database: every read is a GET and every write a PUT of
// one setting on the settings web service, over connections kept across the
// exchanges (http_exchange.h).
#include "config_database.h"

#include "config_proto.h"
#include "kes_assert.h"
#include "kes_config_types.h"
#include "kes_owners.h"
#include "vell.h"

#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <syslog.h>

namespace
{

const char *const kTraceName = "kes_config";
const char *const kTraceOptions = "d: Database\nn: Notification\nr: Records\nt: Timing\n"
                                  "v: Validation\n";

// The only answer a read accepts.
const char kStatusOk[] = "HTTP/1.1 200 OK";
// The answer of a PUT whose parent collection is missing.
const long kHttpConflict = 409;

// Room for "-2147483648" and its terminator.
const size_t kIntTextSize = 12;
const unsigned kIntSize = 4;

// The address of a record path is built in memory sized by the path, which
// comes from any bus client; a path beyond the limit names no setting.
bool path_usable(const char *recordPath)
{
    return recordPath && strnlen(recordPath, CONFIG_RECORD_PATH_MAX + 1) <= CONFIG_RECORD_PATH_MAX;
}

bool trace_on(const vell_xtrace_t *trace)
{
    return trace && trace->on && (trace->flags & CONFIG_TRACE_DATABASE);
}

// A database trace line, written when the database's own trace object has
// the Database traces switched on (members only).
#define DB_TRACE(...)                                                                              \
    do {                                                                                           \
        if (trace_on(trace)) vell_slogd(__VA_ARGS__);                                              \
    } while (0)

const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

bool path_byte_plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '~';
}

using MallocText = kes::FreePtr<char>;

void check(bool ok, int site)
{
    kes::assert_that(ok, KES_ASSERT_SOURCE_DATABASE, site);
}

} // namespace

bool config_database_path_usable(const char *recordPath)
{
    return path_usable(recordPath);
}

bool config_database_path_single(const char *recordPath)
{
    if (!recordPath || !*recordPath) return false;
    bool componentEmpty = true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(recordPath); *p; ++p) {
        if (*p == '.') {
            if (componentEmpty) return false;
            componentEmpty = true;
            continue;
        }
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
        componentEmpty = false;
    }
    return !componentEmpty;
}

bool config_database_pattern_single(const char *pattern)
{
    if (!pattern) return false;
    size_t n = std::strlen(pattern);
    if (n == 0 || pattern[n - 1] != '*') return config_database_path_single(pattern);
    // Every setting: "kescfg.*", and "kescfg..*" as the operator tool asks.
    if (n == 1 || (n == 2 && pattern[0] == '.')) return true;
    // The prefix before the '*': a record path, or a subtree (a record path
    // and a final '.'), or a record path whose last component is begun.
    std::string prefix(pattern, n - 1);
    if (prefix.back() == '.') prefix.pop_back();
    return config_database_path_single(prefix.c_str());
}

extern "C" size_t config_database_path_encode(const char *recordPath, char *dst, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(recordPath); *p; ++p)
        n += (*p == '.' || path_byte_plain(*p)) ? 1 : 3;
    if (!dst || size <= n) return n;

    char *out = dst;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(recordPath); *p; ++p) {
        if (*p == '.') {
            *out++ = '/';
        } else if (path_byte_plain(*p)) {
            *out++ = static_cast<char>(*p);
        } else {
            *out++ = '%';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 0x0f];
        }
    }
    *out = '\0';
    return n;
}

vell_xtrace_t *config_database_trace()
{
    return vell_xtrace_init(kTraceName, kTraceOptions, 0, 0);
}

const char *config_database_settings_url()
{
    const char *url = std::getenv(CONFIG_SETTINGS_URL_ENV);
    return url && *url ? url : CONFIG_SETTINGS_URL_DEFAULT;
}

DovraConfigDatabase::DovraConfigDatabase(const char *dbName, const char *baseUrl,
                                         vell_xtrace_t *traceObject)
    : itemCount(0), bytesWritten(0), bytesRead(0), name(strdup(dbName)), readOnly(false),
      settingsBaseUrl(nullptr), trace(traceObject)
{
    if (!baseUrl || !*baseUrl) baseUrl = config_database_settings_url();
    settingsBaseUrl = strdup(baseUrl);
}

DovraConfigDatabase::~DovraConfigDatabase()
{
    std::free(name);
    std::free(settingsBaseUrl);
}

char *DovraConfigDatabase::settingUrl(const char *recordPath, int addressSite, int copySite)
{
    const char *base = text_or_empty(settingsBaseUrl);
    size_t baseLen = std::strlen(base);
    size_t pathLen = config_database_path_encode(recordPath, nullptr, 0);
    char *address = static_cast<char *>(std::malloc(baseLen + pathLen + 1));
    check(address != nullptr, addressSite);
    MallocText path(static_cast<char *>(std::malloc(pathLen + 1)));
    check(path != nullptr, copySite);
    config_database_path_encode(recordPath, path.get(), pathLen + 1);
    std::memcpy(address, base, baseLen);
    std::memcpy(address + baseLen, path.get(), pathLen + 1);
    return address;
}

int DovraConfigDatabase::write(const char *recordPath, const void *value, unsigned len,
                               unsigned type)
{
    // A name without a record path has no setting to write.
    if (!path_usable(recordPath)) return KES_CONFIG_ERR_NO_DATABASE;
    if (!config_database_path_single(recordPath)) return KES_CONFIG_ERR_BAD_NAME;
    DB_TRACE("%s %s: DataLen: %-7u Name: %s\n", "write", text_or_empty(name), len, recordPath);
    if (readOnly) {
        DB_TRACE("readonly!!!!\n");
        return KES_CONFIG_ERR_READ_ONLY;
    }
    // A write of type 0 asks for the setting's deletion.
    if (type == KES_CONFIG_TYPE_ZERO) return deleteSetting(recordPath);
    if (type != KES_CONFIG_TYPE_STRING && type != KES_CONFIG_TYPE_INT) {
        DB_TRACE("Unsuppoorted config type!\n");
        return KES_CONFIG_ERR_TYPE;
    }
    // An integer is its first four value bytes; a shorter value holds none.
    if (type == KES_CONFIG_TYPE_INT && len < kIntSize) return KES_CONFIG_ERR_TYPE;
    if (!http.usable()) {
        logNotStored("Write", recordPath, "no HTTP handle", 0);
        return KES_CONFIG_ERR_NO_DATABASE;
    }

    MallocText url(settingUrl(recordPath, KES_ASSERT_DATABASE_WRITE_ADDRESS,
                              KES_ASSERT_DATABASE_WRITE_PATH_COPY));

    // The request body is a text of its own: a string without its
    // terminator, an integer as its decimal digits.
    MallocText body;
    size_t bodyLen = 0;
    if (type == KES_CONFIG_TYPE_STRING) {
        bodyLen = len;
        const unsigned char *bytes = static_cast<const unsigned char *>(value);
        if (bodyLen > 0 && bytes[bodyLen - 1] == '\0') --bodyLen;
        body.reset(static_cast<char *>(std::malloc(bodyLen + 1)));
        check(body != nullptr, KES_ASSERT_DATABASE_STRING_BODY);
        if (bodyLen) std::memcpy(body.get(), value, bodyLen);
        body.get()[bodyLen] = '\0';
    } else {
        int32_t number;
        std::memcpy(&number, value, sizeof number);
        body.reset(static_cast<char *>(std::malloc(kIntTextSize)));
        check(body != nullptr, KES_ASSERT_DATABASE_INT_BODY);
        bodyLen = static_cast<size_t>(vell_snprintf(body.get(), kIntTextSize, "%d", number));
    }
    DB_TRACE("Request url: %s\n", url.get());
    DB_TRACE("Request data %d: %s\n", static_cast<int>(bodyLen), body.get());

    HttpRequest request;
    request.url = url.get();
    request.method = "PUT";
    request.body = body.get();
    request.bodyLen = bodyLen;
    HttpResponse first;
    CURLcode rc = http.exchange(request, &first);
    // A service that wants the parent collections first (lighttpd) answers
    // 409: they are made, and the PUT is sent once more.
    HttpResponse again;
    HttpResponse *answer = &first;
    if (rc == CURLE_OK && first.status == kHttpConflict && makeParentCollections(recordPath)) {
        rc = http.exchange(request, &again);
        answer = &again;
    }
    const HttpResponse &response = *answer;
    url.reset();
    DB_TRACE("Header:\n%s", text_or_empty(response.header));
    DB_TRACE("Data:\n%s", text_or_empty(response.body));

    // Only a 2xx answer stored the value; a write that was not stored is
    // lost, which the operator must be able to see without the traces.
    if (rc != CURLE_OK) {
        DB_TRACE("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        logNotStored("Write", recordPath, curl_easy_strerror(rc), 0);
        return KES_CONFIG_ERR_NO_DATABASE;
    }
    long status = response.status;
    if (!http_status_success(status)) {
        logNotStored("Write", recordPath, nullptr, status);
        return KES_CONFIG_ERR_NO_DATABASE;
    }
    bytesWritten += len;
    // Stored again: the writes not stored that were only counted are told
    // now, not with a later failure that may never come.
    int unlogged = notStoredLog.take_unlogged();
    if (unlogged > 0)
        vell_slog(LOG_ERR, "Writes not stored: %d further writes and deletes were not logged\n",
                  unlogged);
    noteChange(recordPath, type, value, len);
    return KES_CONFIG_OK;
}

int DovraConfigDatabase::read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
                              unsigned *type)
{
    if (!http.usable()) return KES_CONFIG_ERR_NO_DATABASE;
    // A name without a record path has no setting to read.
    if (!path_usable(recordPath)) return KES_CONFIG_ERR_NO_DATABASE;
    if (!config_database_path_single(recordPath)) return KES_CONFIG_ERR_BAD_NAME;

    MallocText url(settingUrl(recordPath, KES_ASSERT_DATABASE_READ_ADDRESS,
                              KES_ASSERT_DATABASE_READ_PATH_COPY));
    DB_TRACE("Request: %s\n", url.get());
    HttpRequest request;
    request.url = url.get();
    HttpResponse response;
    response.bodyLimit = http_read_body_limit(bufLen, *type);
    http.exchange(request, &response);
    return takeReadAnswer(&response, buf, bufLen, len, type);
}

void DovraConfigDatabase::readMany(ConfigReadItem *items, unsigned n)
{
    // Items that take an exchange are read together, a batch at a time; the
    // others are answered as read() answers them, without one.
    for (unsigned from = 0; from < n;) {
        HttpRequest requests[kHttpParallelMax];
        HttpResponse responses[kHttpParallelMax];
        MallocText urls[kHttpParallelMax];
        unsigned batch[kHttpParallelMax];
        size_t count = 0;
        for (; from < n && count < kHttpParallelMax; ++from) {
            ConfigReadItem &item = items[from];
            item.len = 0;
            if (!http.usable()) {
                item.result = KES_CONFIG_ERR_NO_DATABASE;
                continue;
            }
            if (!path_usable(item.recordPath)) {
                item.result = KES_CONFIG_ERR_NO_DATABASE;
                continue;
            }
            if (!config_database_path_single(item.recordPath)) {
                item.result = KES_CONFIG_ERR_BAD_NAME;
                continue;
            }
            urls[count].reset(settingUrl(item.recordPath, KES_ASSERT_DATABASE_READ_ADDRESS,
                                         KES_ASSERT_DATABASE_READ_PATH_COPY));
            DB_TRACE("Request: %s\n", urls[count].get());
            requests[count].url = urls[count].get();
            responses[count].bodyLimit = http_read_body_limit(item.bufLen, item.type);
            batch[count++] = from;
        }
        http.exchangeAll(requests, responses, count);
        for (size_t i = 0; i < count; ++i) {
            ConfigReadItem &item = items[batch[i]];
            item.result =
                takeReadAnswer(&responses[i], item.buf, item.bufLen, &item.len, &item.type);
        }
    }
}

int DovraConfigDatabase::takeReadAnswer(HttpResponse *answer, void *buf, unsigned bufLen,
                                        unsigned *len, unsigned *type)
{
    HttpResponse &response = *answer;
    CURLcode rc = response.result;
    DB_TRACE("Header: %s", text_or_empty(response.header));
    DB_TRACE("Data: %s", text_or_empty(response.body));

    if (rc != CURLE_OK) {
        DB_TRACE("curl_easy_perform() failed: %s", curl_easy_strerror(rc));
        return KES_CONFIG_ERR_NO_DATABASE;
    }
    // A 200 answer is a value, also one without a body (the empty string);
    // a setting the service does not have is answered otherwise (404).
    if (!response.header || std::strncmp(response.header, kStatusOk, sizeof(kStatusOk) - 1) != 0) {
        DB_TRACE("Header or Data Error");
        return KES_CONFIG_ERR_NO_VALUE;
    }
    const char *body = response.body ? response.body : "";
    const uint32_t bodyLen = response.bodyLen;

    if (*type == KES_CONFIG_TYPE_INT) {
        DB_TRACE("Integer read of %s", body);
        if (bufLen < kIntSize) {
            DB_TRACE("Buffer too small for int (%d)", static_cast<int>(bufLen));
            return KES_CONFIG_ERR_TOO_SMALL;
        }
        int32_t stored = 0;
        if (!config_database_int_text(body, bodyLen, &stored)) {
            const char *bad = body + (body[0] == '-' ? 1 : 0);
            while (*bad >= '0' && *bad <= '9')
                ++bad;
            if (*bad)
                DB_TRACE("Integer read failed, not a digit %c", *bad);
            else
                DB_TRACE("Integer read failed, beyond 32 bits: %s", body);
            return KES_CONFIG_ERR_TYPE;
        }
        std::memcpy(buf, &stored, sizeof stored);
        *len = kIntSize;
        *type = KES_CONFIG_TYPE_INT;
        bytesRead += kIntSize;
        return KES_CONFIG_OK;
    }

    // A string: the body as it came, as much as fits with its terminator;
    // a cut value is still delivered. A buffer of no bytes has no room even
    // for the terminator.
    if (bufLen == 0) {
        *len = 0;
        *type = KES_CONFIG_TYPE_STRING;
        return KES_CONFIG_ERR_TOO_SMALL;
    }
    uint32_t n = bodyLen < bufLen - 1 ? bodyLen : bufLen - 1;
    if (n) std::memcpy(buf, body, n);
    static_cast<char *>(buf)[n] = '\0';
    *len = n;
    *type = KES_CONFIG_TYPE_STRING;
    bytesRead += n;
    return (bodyLen > n || response.bodyCut) ? KES_CONFIG_ERR_TOO_SMALL : KES_CONFIG_OK;
}

bool config_database_int_text(const char *text, size_t len, int32_t *value)
{
    // One line end after the digits belongs to the file that holds them,
    // not to the number.
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len > 0 && text[len - 1] == '\r') --len;
    size_t first = len > 0 && text[0] == '-' ? 1 : 0;
    if (first == 1 && len == 1) return false;
    const bool negative = first == 1;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t number = 0;
    for (size_t i = first; i < len; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
        if (number > limit) return false;
    }
    *value = static_cast<int32_t>(negative ? -number : number);
    return true;
}

void DovraConfigDatabase::logNotStored(const char *kind, const char *what, const char *why,
                                       long status)
{
    if (!notStoredLog.admit_now(
            LOG_ERR, "Writes not stored: %d further writes and deletes were not logged\n"))
        return;
    if (status != 0)
        vell_slog(LOG_ERR, "%s of \"%s\" not stored: refused by the settings service: status %ld\n",
                  kind, what, status);
    else
        vell_slog(LOG_ERR, "%s of \"%s\" not stored: the settings service was not reached (%s)\n",
                  kind, what, text_or_empty(why));
}

void ConfigDatabase::readMany(ConfigReadItem *items, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        ConfigReadItem &item = items[i];
        item.len = 0;
        item.result = read(item.recordPath, item.buf, item.bufLen, &item.len, &item.type);
    }
}

int DovraConfigDatabase::status(const char *, unsigned *)
{
    return KES_CONFIG_OK;
}

void DovraConfigDatabase::printStatistics()
{
    vell_printf("%18s: %8u %8u bytes %8u bytes\n", text_or_empty(name), itemCount, bytesWritten,
                bytesRead);
}
