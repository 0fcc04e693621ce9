// The HTTP database's exchanges with the settings web service: one kept
// libcurl multi handle that carries out one exchange, or several at once, and
// returns when all are done. The connections to the service stay open in the
// multi handle between exchanges, so a read on a kept connection costs what
// the request and its answer cost and nothing for a connection or a handle.
//
// Everything here blocks the caller (the event loop) until the exchanges are
// done or have timed out; each exchange has its request's time-out
// (kHttpExchangeTimeoutSeconds unless it names another) from its start. Nothing here is safe to
// call from a libcurl callback.
#ifndef KES_HTTP_EXCHANGE_H
#define KES_HTTP_EXCHANGE_H

#include "config_server.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Collection limits of one exchange. The body limit lies above the largest
// read a request can ask for, so that a cut value is still told apart from
// one that fits; an exchange whose answers are of another kind (a listing)
// sets its own body limit in its response before the exchange.
constexpr uint32_t kHttpHeaderMax = 16u * 1024u;
constexpr uint32_t kHttpBodyMax = CONFIG_SERVER_READ_MAX + 1u;

// Body bytes beyond the limit that are read and dropped, keeping the
// connection; past them the transfer is stopped.
constexpr uint32_t kHttpBodyDrainMax = 8u * 1024u;

// Each exchange ends after this long, answered or not, unless its request
// names another time-out.
constexpr long kHttpExchangeTimeoutSeconds = 2;
// A listing's PROPFIND: the answer for a whole settings tree (up to
// CONFIG_SERVER_LIST_ANSWER_MAX bytes) takes longer to make and to send.
constexpr long kHttpListingTimeoutSeconds = 10;

// The most exchanges carried out at once, each on a connection of its own;
// the multi handle keeps as many connections open.
constexpr size_t kHttpParallelMax = 8;

// One request. Every pointer is the caller's and is read during the call
// only.
struct HttpRequest {
    // The whole address, already encoded.
    const char *url = nullptr;
    // Null or "GET" is a GET; any other name is sent as the request's method
    // as it stands ("PUT", "DELETE", "PROPFIND", "MKCOL").
    const char *method = nullptr;
    // The request body, bodyLen bytes, sent when body is not null (an empty
    // body is "" with bodyLen 0). A request with a body does not wait for a
    // "100 Continue".
    const char *body = nullptr;
    size_t bodyLen = 0;
    // Further request header lines ("Depth: 1"), or null.
    const curl_slist *headers = nullptr;
    // How long the exchange may last.
    long timeoutSeconds = kHttpExchangeTimeoutSeconds;
};

// The body limit of a read into a buffer of bufLen bytes of the given type
// (KES_CONFIG_TYPE_*): a string's buffer holds bufLen - 1 bytes and its
// terminator, so bufLen bytes of body show a cut value; an integer's text is
// read up to kHttpBodyMax, as its digits decide what it is.
uint32_t http_read_body_limit(unsigned bufLen, unsigned type);

// Whether an answer's status says that the request was carried out (2xx).
inline bool http_status_success(long status)
{
    return status >= 200 && status <= 299;
}

// What one exchange collects. Both texts are malloc blocks owned by the
// response and released with it; each stays zero-terminated. Bytes beyond the
// collection limits are dropped and the text is marked cut, so a web service
// cannot make the server hold more than the limits. A body that goes more
// than kHttpBodyDrainMax beyond its limit also ends the transfer there (the
// connection is closed, not read to the end); the exchange still counts as a
// whole answer, CURLE_OK with bodyCut set. Fill one response per exchange:
// texts already collected are appended to.
struct HttpResponse {
    char *header = nullptr;
    uint32_t headerLen = 0;
    char *body = nullptr;
    uint32_t bodyLen = 0;
    bool headerCut = false;
    bool bodyCut = false;
    // Set by the exchange: body bytes that came beyond bodyLimit.
    size_t bodyDropped = 0;
    // Set by the caller before the exchange: the most body bytes kept, at
    // most kHttpBodyMax. A read sets what its caller's buffer can show and
    // one byte more (http_read_body_limit), so a cut value is told apart.
    uint32_t bodyLimit = kHttpBodyMax;
    // Set by the exchange: CURLE_OK when a whole answer came (whatever its
    // status), else libcurl's reason (CURLE_OPERATION_TIMEDOUT after the
    // time-out, CURLE_OUT_OF_MEMORY when no handle could be made).
    CURLcode result = CURLE_FAILED_INIT;
    // Set by the exchange: the answer's status code, 0 when none came.
    long status = 0;

    HttpResponse() = default;
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;
    ~HttpResponse();
};

class HttpExchanger
{
  public:
    HttpExchanger();
    ~HttpExchanger();
    HttpExchanger(const HttpExchanger &) = delete;
    HttpExchanger &operator=(const HttpExchanger &) = delete;

    // False when libcurl could not make the multi handle; then every
    // exchange fails with CURLE_FAILED_INIT.
    bool usable() const { return multi != nullptr; }

    // One exchange; returns response->result.
    CURLcode exchange(const HttpRequest &request, HttpResponse *response);

    // n exchanges, responses[i] answering requests[i]; at most
    // kHttpParallelMax run at once, the next starting as soon as one ends.
    // Returns when every one has ended; each response holds its own result.
    void exchangeAll(const HttpRequest *requests, HttpResponse *responses, size_t n);

    // Body bytes libcurl took from the service's connections over every
    // exchange so far, kept or not: what the answers cost on the wire.
    uint64_t bodyBytesReceived() const { return received; }

  private:
    struct Slot;
    bool start(Slot *slot, const HttpRequest &request, HttpResponse *response);
    void finish(Slot *slot, CURLcode result);

    CURLM *multi;
    // With a libcurl that may reuse a handle, one kept handle per slot;
    // otherwise null, and each exchange has a fresh one.
    CURL *kept[kHttpParallelMax];
    uint64_t received = 0;
};

// The libcurl header and body callbacks of every exchange; response is the
// exchange's HttpResponse. Declared here for the fuzz target.
size_t config_database_collect_header(char *chunk, size_t size, size_t count, void *response);
size_t config_database_collect_body(char *chunk, size_t size, size_t count, void *response);

#endif
