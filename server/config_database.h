// The server's database side: the abstract configuration store that name
// routing hands record paths to, and the one implementation, which keeps
// every setting in the device's settings web service.
#ifndef KES_CONFIG_DATABASE_H
#define KES_CONFIG_DATABASE_H

#include "config_server.h"
#include "http_exchange.h"
#include "kes_log_window.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

// Writes and deletes the settings service did not store (it could not be
// reached, or refused them) are each logged at LOG_ERR, at most this many
// lines in each window of this many seconds; the ones past it are counted,
// and the count is logged with the first line of a later window.
constexpr int kDatabaseNotStoredLines = 10;
constexpr time_t kDatabaseNotStoredWindowSeconds = 5;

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
    // Operations added to the interface come after the ones above, so that
    // theirs keep their table slots.
    // Reads every item as read() would, each item's results in the item; a
    // database may carry out the reads at once. This one reads them in turn.
    virtual void readMany(ConfigReadItem *items, unsigned n);
};

class DovraConfigDatabase : public ConfigDatabase
{
  public:
    // baseUrl: the settings web service's base address; null takes the
    // deployment setting (config_database_settings_url). trace: the trace
    // object whose Database flag switches this database's trace lines on
    // (config_database_trace; the caller's, living as long as the
    // database); null: no trace lines.
    explicit DovraConfigDatabase(const char *name, const char *baseUrl = nullptr,
                                 vell_xtrace_t *trace = nullptr);
    ~DovraConfigDatabase() override;
    DovraConfigDatabase(const DovraConfigDatabase &) = delete;
    DovraConfigDatabase &operator=(const DovraConfigDatabase &) = delete;

    const char *getName() const override { return name; }
    void sync() override {}
    void shutdown() override { readOnly = true; }
    // Every operation with a record path or pattern answers one of another
    // spelling (config_database_path_single, _pattern_single) with
    // KES_CONFIG_ERR_BAD_NAME and no exchange; an absent or over-long one
    // with KES_CONFIG_ERR_NO_DATABASE.
    int read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
             unsigned *type) override;
    // Lists the settings matching the pattern with PROPFIND and reads them
    // (config_webdav.cpp has the pattern forms and the bounds); a setting
    // listed and not read (a bound) is handed to cb with type 0 and no
    // value. 0 after a listing, also of nothing; KES_CONFIG_ERR_TOO_MANY
    // when more settings matched than a listing takes (those listed are
    // handed to cb); -1 when the service does not list; -2 when
    // it could not be reached or gave no usable answer (a PROPFIND of the
    // base collection answered 404 included: nothing was listed), or the
    // pattern is absent. A setting listed under a name of another spelling (a
    // segment with a '.', a '/' or a control byte, an empty one) is left
    // out, and logged the first time it is met.
    int readm(const char *pattern, ConfigReadmCallback cb, void *ctx) override;
    // Up to kHttpParallelMax GETs at once on separate kept connections; each
    // item's results are those read() gives.
    void readMany(ConfigReadItem *items, unsigned n) override;
    // Type 0 deletes the setting (HTTP DELETE; a missing one counts as
    // deleted), -6 where the service offers no DELETE. A PUT answered 409
    // (a parent collection missing) makes the parents with MKCOL and is sent
    // once more. Every accepted write or delete is noted for the next change
    // batch.
    int write(const char *recordPath, const void *value, unsigned len, unsigned type) override;
    // Deletes every setting readm lists for the pattern (a pattern that is
    // a whole subtree deletes its collection). 0 when all are gone; -1 when
    // the service does not list or delete; -2 when an exchange failed or the
    // listing was incomplete; KES_CONFIG_ERR_TOO_MANY when more settings
    // matched than a listing takes (those listed are deleted).
    int delm(const char *pattern) override;
    int status(const char *recordPath, unsigned *status) override;
    // Deletes every setting that can be listed: delm of the whole database.
    void factoryReset() override { delm("*"); }
    // Hands the changes noted since the last call to cb as one batch (one
    // call per item, type 0 for a deleted one, then the closing call) and
    // forgets them; nothing at all when none were noted.
    void sendChangeNotifications(ConfigChangeCallback cb) override;
    void removeDeleted() override {}
    int readDbFile() override { return 0; }

    void setClean() {}
    void printStatistics();

    const char *baseUrl() const { return settingsBaseUrl; }
    // Body bytes taken from the settings web service so far, every answer's
    // (HttpExchanger::bodyBytesReceived).
    uint64_t bytesReceived() const { return http.bodyBytesReceived(); }

  private:
    // The setting's address: base address plus the encoded record path; a
    // malloc block the caller releases. Raises the assertion of the given
    // sites (kes_assert_sites.h) when memory runs out.
    char *settingUrl(const char *recordPath, int addressSite, int copySite);
    // A read's result from its exchange's answer, as read() returns it.
    int takeReadAnswer(HttpResponse *response, void *buf, unsigned bufLen, unsigned *len,
                       unsigned *type);

    // ---- WebDAV, in config_webdav.cpp ----
    struct Listing;
    // The record paths of the settings below prefix (every one when the
    // prefix is empty; only the one equal to it when exact), walking the
    // collections as needed, within the listing bounds.
    int listSettings(const std::string &prefix, bool exact, Listing *listing);
    int propfind(const std::string &collectionUrl, const char *depth, Listing *listing,
                 std::vector<std::string> *collections);
    // The DELETE of one address; the results of write's delete.
    int deleteAddress(const char *url, long *status);
    int deleteSetting(const char *recordPath);
    // MKCOL of every parent collection of the record path, outermost first;
    // false when one could not be made.
    bool makeParentCollections(const char *recordPath);
    // Logs, within the window, that a write or delete ("Write", "Delete")
    // of what was not stored, and why.
    void logNotStored(const char *kind, const char *what, const char *why, long status);
    // Logs once per method that the service does not offer it.
    void noteUnsupported(const char *method, long status);
    void noteChange(const char *recordPath, unsigned type, const void *value, unsigned len);
    // The path part of settingsBaseUrl, where the service's hrefs begin.
    std::string basePath() const;

    struct PendingChange {
        std::string recordPath;
        unsigned type;
        std::string value;
    };
    std::vector<PendingChange> pendingChanges;
    // The service refused a PROPFIND of Depth infinity once: listings walk
    // with Depth 1 from then on.
    bool depthInfinityRefused = false;
    // Methods already logged as not offered (one bit each).
    unsigned unsupportedLogged = 0;
    kes::LogWindow notStoredLog{kDatabaseNotStoredLines, kDatabaseNotStoredWindowSeconds};
    // Addresses of listed settings already logged as left out, so that each
    // is logged once, not at every listing; at most kLeftOutLoggedMax.
    std::set<std::string> leftOutLogged;
    void noteLeftOut(const std::string &href);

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
    vell_xtrace_t *trace;
};

// Registers the server's trace facility "kes_config" (its five options: the
// database uses the Database traces, CONFIG_TRACE_DATABASE) with the
// platform and returns its object, valid for the life of the process; its
// switches are read from VORN_TRACE now.
vell_xtrace_t *config_database_trace();
// The settings web service's base address of the deployment:
// KESCFG_SETTINGS_URL, or CONFIG_SETTINGS_URL_DEFAULT when unset or empty.
const char *config_database_settings_url();

extern "C" {
// Writes the address form of a record path: every '.' becomes '/', and every
// byte of a segment outside letters, digits, '-', '_' and '~' becomes %XX, so
// that no record path can add a query, a fragment, a host or a dot segment to
// the address. Returns the encoded length (terminator not counted); writes
// the text and its terminator only when dst is not null and size exceeds that
// length.
size_t config_database_path_encode(const char *recordPath, char *dst, size_t size);
}

// The integer a setting's text holds: an optional '-', then decimal digits
// (as a write sends them), then at most one line end (LF, CR LF or CR),
// which a file written by hand or by a shell tool adds and which is no part
// of the number; no text at all is 0. False, and *value untouched, for any
// other text and for a number outside the 32-bit range.
bool config_database_int_text(const char *text, size_t len, int32_t *value);

// True for a record path the database turns into an address: present and at
// most CONFIG_RECORD_PATH_MAX bytes.
bool config_database_path_usable(const char *recordPath);

// True for a record path of one spelling: not empty, no component between
// its '.'s empty, no '/' and no control byte (below 0x20, and 0x7f). Any
// other could name a setting that another name names: web servers merge
// empty segments ("a//b" is "a/b"), may take an encoded '/' for a separator
// and resolve "." and ".." segments (which a path without '/' cannot form: a
// component never holds a '.'), and a control byte in a name forges lines
// wherever the name is shown. The length is config_database_path_usable's.
bool config_database_path_single(const char *recordPath);
// The same for a pattern (readm, delm). One without a final '*' is a record
// path. With it: "*" and ".*" are every setting (".*" is what the operator
// tool sends for a whole database, "kescfg..*"); otherwise the text before
// the '*' is a record path of one spelling, or one followed by a '.' (a
// subtree). Its last component may be begun only: "net.w*".
bool config_database_pattern_single(const char *pattern);

#endif
