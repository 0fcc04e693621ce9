// The HTTP database's WebDAV side: listing settings with PROPFIND, deleting
// them with DELETE, making parent collections with MKCOL, and the change
// batch of the writes and deletes the service accepted.
//
// Pattern forms (the record path of a readm or delm name): a final '*' makes
// the text before it a prefix, and every setting whose record path begins
// with it matches ("net.*" the subtree net, "net.w*" the settings of net
// whose names begin with "w"); ".*" (from "kescfg..*") and "*" match every
// setting. A pattern without a final '*' matches the one setting of that
// name. A pattern of another spelling (config_database_pattern_single) is
// refused. A setting's record path is its address below the base address,
// each segment percent-decoded, joined with '.'; names the service holds
// that no record path of one spelling reaches (a segment with a '.', a '/',
// a zero or other control byte, an empty segment) are left out and logged,
// each the first time a listing meets it.
//
// The listing asks for Depth infinity first; a service that refuses it
// (nginx and lighttpd answer 403) is walked with Depth 1 from then on.
#include "config_database.h"
#include "config_multistatus.h"

#include "config_proto.h"
#include "kes_config_types.h"
#include "vell.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

namespace
{

const long kHttpMultiStatus = 207;
const long kHttpBadRequest = 400;
const long kHttpNotFound = 404;
const long kHttpMethodNotAllowed = 405;
const long kHttpNotImplemented = 501;

// Settings left out of listings that are logged, each once; past it one line
// says that more are left out.
const unsigned kLeftOutLoggedMax = 256;

// Bits of the methods already logged as not offered.
const unsigned kLoggedPropfind = 1u << 0;
const unsigned kLoggedDelete = 1u << 1;
const unsigned kLoggedMkcol = 1u << 2;

// Settings read at once for a readm reply, each into a buffer of its own:
// as many as run at once, so that a batch lasts one exchange time at most
// and the listing's time bound holds to within that.
const unsigned kReadBatch = kHttpParallelMax;

// Entries one PROPFIND answer may name: more than one listing takes, so
// that an answer of more settings is told as such rather than refused.
const size_t kAnswerEntriesMax =
    2 * (CONFIG_SERVER_LIST_ITEMS_MAX + CONFIG_SERVER_LIST_COLLECTIONS_MAX);

const char kPropfindBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
                             "</D:prop></D:propfind>\n";

using Clock = std::chrono::steady_clock;

// How a service says that it does not offer a method. A server whose HTTP
// layer knows no WebDAV methods refuses their request line with 400.
bool not_offered(long status)
{
    return status == kHttpMethodNotAllowed || status == kHttpNotImplemented;
}

bool method_unknown(long status)
{
    return not_offered(status) || status == kHttpBadRequest;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes one segment; false for a broken escape.
bool decode_segment(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hex_digit(in[i + 1]);
        int lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The path of an href or an address: an absolute one loses its scheme and
// authority. Empty when there is no path or it carries a query or fragment.
std::string path_of(const std::string &href)
{
    std::string path = href;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/') > scheme) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string("/") : path.substr(slash);
    }
    if (path.empty() || path[0] != '/' || path.find_first_of("?#") != std::string::npos)
        return std::string();
    return path;
}

// Splits a path at '/' and decodes each segment; false for a broken escape.
bool decoded_segments(const std::string &path, std::vector<std::string> *segments,
                      bool *trailingSlash)
{
    segments->clear();
    *trailingSlash = !path.empty() && path.back() == '/';
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end == path.size() && start == end) break;
        std::string segment;
        if (!decode_segment(path.substr(start, end - start), &segment)) return false;
        segments->push_back(segment);
        start = end + 1;
    }
    return true;
}

// The prefix and form of a pattern: 0, -2 for an absent or over-long one,
// -9 for one of another spelling.
int pattern_prefix(const char *pattern, std::string *prefix, bool *exact)
{
    if (!config_database_path_usable(pattern)) return KES_CONFIG_ERR_NO_DATABASE;
    if (!config_database_pattern_single(pattern)) return KES_CONFIG_ERR_BAD_NAME;
    std::string text = pattern;
    *exact = text.back() != '*';
    if (!*exact) text.pop_back();
    if (text == ".") text.clear();
    *prefix = text;
    return KES_CONFIG_OK;
}

// The address of a record path below the base address: the base, the
// encoded path, and a '/' for a collection.
std::string address_of(const char *base, const std::string &recordPath, bool collection)
{
    std::string address = base ? base : "";
    size_t n = config_database_path_encode(recordPath.c_str(), nullptr, 0);
    std::string encoded(n + 1, '\0');
    config_database_path_encode(recordPath.c_str(), &encoded[0], encoded.size());
    encoded.resize(n);
    address += encoded;
    if (collection && !recordPath.empty()) address += '/';
    return address;
}

bool begins_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// What one listing gathers, and the bounds it keeps.
struct DovraConfigDatabase::Listing {
    std::string prefix;
    bool exact = false;
    std::vector<std::string> paths;
    Clock::time_point deadline;
    // A bound stopped the listing, or an answer was refused: settings may
    // be missing from paths.
    bool incomplete = false;
    // Of those: more settings matched than the listing takes.
    bool tooMany = false;
    size_t pathBytes = 0;

    bool timeLeft() const { return Clock::now() < deadline; }
    bool wants(const std::string &path) const
    {
        return exact ? path == prefix : begins_with(path, prefix);
    }
    // A collection below which matching settings may lie.
    bool descends(const std::string &collection) const
    {
        std::string dotted = collection + ".";
        return begins_with(dotted, prefix) || begins_with(prefix, dotted);
    }
};

std::string DovraConfigDatabase::basePath() const
{
    return path_of(settingsBaseUrl ? settingsBaseUrl : "");
}

void DovraConfigDatabase::noteUnsupported(const char *method, long status)
{
    unsigned bit = std::strcmp(method, "PROPFIND") == 0 ? kLoggedPropfind
                   : std::strcmp(method, "DELETE") == 0 ? kLoggedDelete
                                                        : kLoggedMkcol;
    if (unsupportedLogged & bit) return;
    unsupportedLogged |= bit;
    vell_slog(LOG_WARNING,
              "The settings service does not offer %s (status %ld): %s answers as without "
              "WebDAV\n",
              method, status,
              bit == kLoggedPropfind ? "listing"
              : bit == kLoggedDelete ? "deleting"
                                     : "a nested write");
}

void DovraConfigDatabase::noteLeftOut(const std::string &href)
{
    if (leftOutLogged.size() > kLeftOutLoggedMax || leftOutLogged.count(href)) return;
    if (leftOutLogged.size() == kLeftOutLoggedMax) {
        leftOutLogged.insert(std::string());
        vell_slog(LOG_WARNING,
                  "Listings leave out more settings of the settings service whose names have "
                  "another spelling; the first %u have been logged\n",
                  kLeftOutLoggedMax);
        return;
    }
    leftOutLogged.insert(href);
    vell_slog(LOG_WARNING,
              "Listings leave out %s of the settings service: no name of one spelling "
              "reaches it\n",
              href.c_str());
}

void DovraConfigDatabase::noteChange(const char *recordPath, unsigned type, const void *value,
                                     unsigned len)
{
    PendingChange change;
    change.recordPath = recordPath;
    change.type = type;
    if (value && len) change.value.assign(static_cast<const char *>(value), len);
    pendingChanges.push_back(std::move(change));
}

void DovraConfigDatabase::sendChangeNotifications(ConfigChangeCallback cb)
{
    if (pendingChanges.empty()) return;
    std::vector<PendingChange> batch;
    batch.swap(pendingChanges);
    if (!cb) return;
    for (PendingChange &change : batch)
        cb(name, 0, change.type, change.recordPath.c_str(),
           change.value.empty() ? nullptr : &change.value[0],
           static_cast<unsigned>(change.value.size()));
    cb(name, 0, KES_CONFIG_TYPE_ZERO, nullptr, nullptr, 0);
}

// One PROPFIND of a collection. Settings the listing wants go to its paths;
// collections it may have to walk go to collections (left alone when null,
// with Depth infinity).
int DovraConfigDatabase::propfind(const std::string &collectionUrl, const char *depth,
                                  Listing *listing, std::vector<std::string> *collections)
{
    std::string depthHeader = std::string("Depth: ") + depth;
    struct SlistFree {
        void operator()(curl_slist *l) const { curl_slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, "Content-Type: application/xml; charset=utf-8"));
    if (headers) headers.reset(curl_slist_append(headers.release(), depthHeader.c_str()));
    if (!headers) return KES_CONFIG_ERR_NO_DATABASE;

    HttpRequest request;
    request.url = collectionUrl.c_str();
    request.method = "PROPFIND";
    request.body = kPropfindBody;
    request.bodyLen = sizeof kPropfindBody - 1;
    request.headers = headers.get();
    request.timeoutSeconds = kHttpListingTimeoutSeconds;
    HttpResponse response;
    response.bodyLimit = CONFIG_SERVER_LIST_ANSWER_MAX;
    CURLcode rc = http.exchange(request, &response);
    if (rc != CURLE_OK) return KES_CONFIG_ERR_NO_DATABASE;
    // A collection that is not there: the caller tells whether the service
    // lists at all.
    if (response.status == kHttpNotFound) return kHttpNotFound;
    if (method_unknown(response.status)) {
        noteUnsupported("PROPFIND", response.status);
        return KES_CONFIG_ERR_NOT_SUPPORTED;
    }
    if (response.status != kHttpMultiStatus) return response.status;

    std::vector<MultistatusEntry> entries;
    if (response.bodyCut ||
        !config_multistatus_parse(response.body, response.bodyLen, kAnswerEntriesMax, &entries)) {
        vell_slog(LOG_ERR, "Listing of %s: the settings service's answer is refused\n",
                  collectionUrl.c_str());
        listing->incomplete = true;
        return KES_CONFIG_ERR_NO_DATABASE;
    }

    std::vector<std::string> base;
    bool ignored = false;
    decoded_segments(basePath(), &base, &ignored);
    std::vector<std::string> segments;
    for (const MultistatusEntry &entry : entries) {
        if (entry.status != 0 && !http_status_success(entry.status)) continue;
        bool isCollection = entry.collection;
        bool trailingSlash = false;
        std::string path = path_of(entry.href);
        if (path.empty() || !decoded_segments(path, &segments, &trailingSlash)) continue;
        isCollection = isCollection || trailingSlash;
        if (segments.size() < base.size() ||
            !std::equal(base.begin(), base.end(), segments.begin()))
            continue;
        if (segments.size() == base.size()) continue; // the base collection itself
        std::string recordPath;
        bool nameable = true;
        for (size_t i = base.size(); i < segments.size() && nameable; ++i) {
            const std::string &s = segments[i];
            nameable =
                !s.empty() && s.find('.') == std::string::npos && s.find('\0') == std::string::npos;
            if (i > base.size()) recordPath += '.';
            recordPath += s;
        }
        // A name no record path reaches, or one that reads would refuse for
        // its spelling, is no setting of a listing.
        if (!nameable || !config_database_path_single(recordPath.c_str())) {
            noteLeftOut(entry.href);
            continue;
        }
        if (isCollection) {
            if (collections && listing->descends(recordPath)) collections->push_back(recordPath);
            continue;
        }
        if (!listing->wants(recordPath)) continue;
        if (listing->paths.size() >= CONFIG_SERVER_LIST_ITEMS_MAX ||
            listing->pathBytes + recordPath.size() > CONFIG_SERVER_LIST_PATH_BYTES_MAX) {
            listing->incomplete = true;
            listing->tooMany = true;
            break;
        }
        listing->pathBytes += recordPath.size();
        listing->paths.push_back(recordPath);
    }
    return KES_CONFIG_OK;
}

int DovraConfigDatabase::listSettings(const std::string &prefix, bool exact, Listing *listing)
{
    listing->prefix = prefix;
    listing->exact = exact;
    listing->deadline = Clock::now() + std::chrono::milliseconds(CONFIG_SERVER_LIST_TIME_MAX_MS);
    if (!http.usable()) return KES_CONFIG_ERR_NO_DATABASE;

    // The walk starts at the collection that holds the prefix's last
    // segment: "net.w" starts at net, "net.*" at net, "w" at the base.
    size_t dot = prefix.rfind('.');
    std::string start = dot == std::string::npos ? std::string() : prefix.substr(0, dot);
    auto collectionUrl = [this](const std::string &recordPath) {
        return address_of(settingsBaseUrl, recordPath, true);
    };

    // The collection a listing starts at is not there: it holds no
    // settings when the service lists its base collection; otherwise
    // nothing was listed at all, which is no empty listing.
    auto startMissing = [&]() {
        if (!start.empty()) {
            Listing base;
            base.prefix = prefix;
            base.exact = true;
            if (propfind(collectionUrl(std::string()), "0", &base, nullptr) == KES_CONFIG_OK)
                return static_cast<int>(KES_CONFIG_OK);
        }
        vell_slog(LOG_ERR,
                  "Listing of \"%s*\": the settings service does not list its base "
                  "collection (PROPFIND answered 404): nothing was listed\n",
                  prefix.c_str());
        return static_cast<int>(KES_CONFIG_ERR_NO_DATABASE);
    };

    if (!depthInfinityRefused) {
        int rc = propfind(collectionUrl(start), "infinity", listing, nullptr);
        if (rc == kHttpNotFound) return startMissing();
        if (rc == KES_CONFIG_OK || rc == KES_CONFIG_ERR_NO_DATABASE ||
            rc == KES_CONFIG_ERR_NOT_SUPPORTED)
            return rc;
        // Any other status: the service lists only one level at a time.
        depthInfinityRefused = true;
        listing->paths.clear();
    }

    std::vector<std::string> pending{start};
    // A collection is walked once, however often answers name it.
    std::set<std::string> seen{start};
    size_t walked = 0;
    while (!pending.empty()) {
        if (walked >= CONFIG_SERVER_LIST_COLLECTIONS_MAX || !listing->timeLeft() ||
            listing->tooMany) {
            listing->incomplete = true;
            break;
        }
        std::string collection = pending.front();
        pending.erase(pending.begin());
        ++walked;
        std::vector<std::string> found;
        int rc = propfind(collectionUrl(collection), "1", listing, &found);
        if (rc == kHttpNotFound) {
            if (walked == 1) return startMissing();
            // Gone since its parent named it: it holds nothing now.
            continue;
        }
        if (rc == KES_CONFIG_ERR_NOT_SUPPORTED || (rc != KES_CONFIG_OK && walked == 1))
            return rc < 0 ? rc : KES_CONFIG_ERR_NO_DATABASE;
        if (rc != KES_CONFIG_OK) {
            listing->incomplete = true;
            continue;
        }
        // A collection lists itself among its members; seen passes it by.
        for (std::string &c : found)
            if (seen.insert(c).second) pending.push_back(std::move(c));
    }
    if (listing->incomplete)
        vell_slog(LOG_WARNING, "Listing of \"%s*\" stopped at a bound: %u settings\n",
                  prefix.c_str(), static_cast<unsigned>(listing->paths.size()));
    return KES_CONFIG_OK;
}

int DovraConfigDatabase::readm(const char *pattern, ConfigReadmCallback cb, void *ctx)
{
    std::string prefix;
    bool exact = false;
    int rc = pattern_prefix(pattern, &prefix, &exact);
    if (rc != KES_CONFIG_OK) return rc;
    Listing listing;
    rc = listSettings(prefix, exact, &listing);
    if (rc != KES_CONFIG_OK) return rc;

    // The values are read as a readv's items are, a batch at a time.
    std::unique_ptr<char[]> buffers(new char[kReadBatch * CONFIG_SERVER_READV_BUF]);
    uint32_t values = 0;
    size_t next = 0;
    while (next < listing.paths.size()) {
        if (!listing.timeLeft()) break;
        ConfigReadItem items[kReadBatch];
        unsigned n = 0;
        for (; n < kReadBatch && next < listing.paths.size(); ++n, ++next) {
            if (values + (n + 1) * CONFIG_SERVER_READV_BUF > CONFIG_SERVER_READM_VALUES_MAX) break;
            items[n] = ConfigReadItem{
                listing.paths[next].c_str(), buffers.get() + n * CONFIG_SERVER_READV_BUF,
                CONFIG_SERVER_READV_BUF,     0,
                KES_CONFIG_TYPE_ANY,         0};
        }
        if (n == 0) break;
        readMany(items, n);
        for (unsigned i = 0; i < n; ++i) {
            // A setting gone since the listing is left out. One longer than
            // a listing reads is named without its value, as not read, so
            // that the caller reads it alone rather than take a part for it.
            if (items[i].result == KES_CONFIG_ERR_TOO_SMALL) {
                if (cb) cb(ctx, name, KES_CONFIG_TYPE_ZERO, items[i].recordPath, nullptr, 0);
                continue;
            }
            if (items[i].result != KES_CONFIG_OK) continue;
            values += items[i].len;
            if (cb) cb(ctx, name, items[i].type, items[i].recordPath, items[i].buf, items[i].len);
        }
    }
    // Listed and not read: named without a value, so that the caller knows
    // of them and can read them alone.
    if (next < listing.paths.size()) {
        vell_slog(LOG_WARNING, "Listing of \"%s*\": %u settings not read at a bound\n",
                  prefix.c_str(), static_cast<unsigned>(listing.paths.size() - next));
        for (; next < listing.paths.size(); ++next)
            if (cb) cb(ctx, name, KES_CONFIG_TYPE_ZERO, listing.paths[next].c_str(), nullptr, 0);
    }
    if (listing.tooMany) return KES_CONFIG_ERR_TOO_MANY;
    return listing.incomplete ? KES_CONFIG_ERR_NO_DATABASE : KES_CONFIG_OK;
}

int DovraConfigDatabase::deleteAddress(const char *url, long *status)
{
    HttpRequest request;
    request.url = url;
    request.method = "DELETE";
    HttpResponse response;
    CURLcode rc = http.exchange(request, &response);
    *status = response.status;
    if (rc != CURLE_OK) {
        logNotStored("Delete", url, curl_easy_strerror(rc), 0);
        return KES_CONFIG_ERR_NO_DATABASE;
    }
    if (http_status_success(response.status) || response.status == kHttpNotFound)
        return KES_CONFIG_OK;
    if (not_offered(response.status)) {
        noteUnsupported("DELETE", response.status);
        return KES_CONFIG_ERR_NOT_SUPPORTED;
    }
    logNotStored("Delete", url, nullptr, response.status);
    return KES_CONFIG_ERR_NO_DATABASE;
}

int DovraConfigDatabase::deleteSetting(const char *recordPath)
{
    if (!http.usable()) return KES_CONFIG_ERR_NO_DATABASE;
    std::string url = address_of(settingsBaseUrl, recordPath, false);
    long status = 0;
    int rc = deleteAddress(url.c_str(), &status);
    // Without DELETE the service has no deletes: answered as a write of a
    // type it cannot store.
    if (rc == KES_CONFIG_ERR_NOT_SUPPORTED) return KES_CONFIG_ERR_TYPE;
    // Only a setting that was there changed.
    if (rc == KES_CONFIG_OK && status != kHttpNotFound)
        noteChange(recordPath, KES_CONFIG_TYPE_ZERO, nullptr, 0);
    return rc;
}

bool DovraConfigDatabase::makeParentCollections(const char *recordPath)
{
    std::string path = recordPath;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
        std::string parent = path.substr(0, dot);
        std::string collection = address_of(settingsBaseUrl, parent, true);
        HttpRequest request;
        request.url = collection.c_str();
        request.method = "MKCOL";
        HttpResponse response;
        if (http.exchange(request, &response) != CURLE_OK) return false;
        // 405 is also the answer for a collection that is already there.
        if (http_status_success(response.status) || response.status == kHttpMethodNotAllowed)
            continue;
        if (method_unknown(response.status)) noteUnsupported("MKCOL", response.status);
        return false;
    }
    return true;
}

int DovraConfigDatabase::delm(const char *pattern)
{
    std::string prefix;
    bool exact = false;
    int rc = pattern_prefix(pattern, &prefix, &exact);
    if (rc != KES_CONFIG_OK) return rc;
    if (readOnly) return KES_CONFIG_ERR_READ_ONLY;
    Listing listing;
    rc = listSettings(prefix, exact, &listing);
    if (rc != KES_CONFIG_OK) return rc;

    // A whole subtree goes with its collection, in one exchange.
    if (!exact && !prefix.empty() && prefix.back() == '.' && !listing.incomplete &&
        listing.timeLeft()) {
        std::string collection = prefix.substr(0, prefix.size() - 1);
        std::string address = address_of(settingsBaseUrl, collection, true);
        long status = 0;
        rc = deleteAddress(address.c_str(), &status);
        if (rc == KES_CONFIG_ERR_NOT_SUPPORTED) return rc;
        if (rc == KES_CONFIG_OK) {
            for (const std::string &path : listing.paths)
                noteChange(path.c_str(), KES_CONFIG_TYPE_ZERO, nullptr, 0);
            return KES_CONFIG_OK;
        }
        // Otherwise setting by setting.
    }

    // A batch of DELETEs at a time, on separate connections.
    int result = listing.tooMany      ? KES_CONFIG_ERR_TOO_MANY
                 : listing.incomplete ? KES_CONFIG_ERR_NO_DATABASE
                                      : KES_CONFIG_OK;
    size_t next = 0;
    while (next < listing.paths.size()) {
        if (!listing.timeLeft()) {
            vell_slog(LOG_WARNING, "Delete of \"%s*\" stopped at its time bound\n", prefix.c_str());
            return KES_CONFIG_ERR_NO_DATABASE;
        }
        HttpRequest requests[kHttpParallelMax];
        HttpResponse responses[kHttpParallelMax];
        std::string urls[kHttpParallelMax];
        size_t n = 0;
        for (; n < kHttpParallelMax && next + n < listing.paths.size(); ++n) {
            urls[n] = address_of(settingsBaseUrl, listing.paths[next + n], false);
            requests[n].url = urls[n].c_str();
            requests[n].method = "DELETE";
        }
        http.exchangeAll(requests, responses, n);
        for (size_t i = 0; i < n; ++i) {
            const std::string &path = listing.paths[next + i];
            long status = responses[i].status;
            if (responses[i].result != CURLE_OK) {
                logNotStored("Delete", urls[i].c_str(), curl_easy_strerror(responses[i].result), 0);
                result = KES_CONFIG_ERR_NO_DATABASE;
            } else if (http_status_success(status)) {
                noteChange(path.c_str(), KES_CONFIG_TYPE_ZERO, nullptr, 0);
            } else if (not_offered(status)) {
                noteUnsupported("DELETE", status);
                return KES_CONFIG_ERR_NOT_SUPPORTED;
            } else if (status != kHttpNotFound) {
                logNotStored("Delete", urls[i].c_str(), nullptr, status);
                result = KES_CONFIG_ERR_NO_DATABASE;
            }
        }
        next += n;
    }
    return result;
}
