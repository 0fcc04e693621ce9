// The HTTP database's exchanges on one kept multi handle; the contract is in
// http_exchange.h.
#include "http_exchange.h"

#include "config_proto.h"
#include "kes_assert.h"

#include <cstdlib>
#include <cstring>

namespace
{

// How long one wait for the connections lasts at most; libcurl's own
// time-outs end a wait sooner when one is due.
const int kPollMilliseconds = 1000;

// Appends n bytes to a collected text, keeping it terminated; bytes beyond
// limit are dropped and the text marked cut.
void collect(char **text, uint32_t *textLen, bool *cut, uint32_t limit, const char *chunk, size_t n,
             int site)
{
    size_t room = *textLen < limit ? limit - *textLen : 0;
    size_t take = n < room ? n : room;
    if (take < n) *cut = true;
    if (take == 0) return;
    char *grown = static_cast<char *>(std::realloc(*text, *textLen + take + 1));
    kes::assert_that(grown != nullptr, KES_ASSERT_SOURCE_DATABASE, site);
    std::memcpy(grown + *textLen, chunk, take);
    *textLen += static_cast<uint32_t>(take);
    grown[*textLen] = '\0';
    *text = grown;
}

size_t write_header(char *chunk, size_t size, size_t count, void *userdata)
{
    auto *response = static_cast<HttpResponse *>(userdata);
    size_t n = size * count;
    collect(&response->header, &response->headerLen, &response->headerCut, kHttpHeaderMax, chunk, n,
            KES_ASSERT_DATABASE_HEADER_GROW);
    return n;
}

// A body is taken up to its limit. What comes beyond it is read and dropped
// while it is short (kHttpBodyDrainMax), so that a value cut by a few bytes
// keeps its connection for the next exchange; once more came, libcurl is told
// that nothing was taken, which ends the transfer and drops the connection
// instead of reading the rest of a long answer only to drop it. finish()
// takes that end for a whole, cut answer.
size_t write_data(char *chunk, size_t size, size_t count, void *userdata)
{
    auto *response = static_cast<HttpResponse *>(userdata);
    size_t n = size * count;
    uint32_t before = response->bodyLen;
    collect(&response->body, &response->bodyLen, &response->bodyCut, response->bodyLimit, chunk, n,
            KES_ASSERT_DATABASE_BODY_GROW);
    response->bodyDropped += n - (response->bodyLen - before);
    return response->bodyDropped > kHttpBodyDrainMax ? 0 : n;
}

// libcurl before 8.1 keeps, in a reused handle, a pointer to the last header
// of the previous answer, and appends a folded first header line of the next
// answer through it after that header was freed: a web service's answer
// could corrupt the heap. So there no handle serves two exchanges; the
// connections stay open across them in the multi handle. A libcurl that
// clears that pointer (8.1 and later) keeps its handles and saves the fresh
// transfer state.
bool handles_reusable()
{
    static const bool reusable = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080100;
    return reusable;
}

bool is_get(const char *method)
{
    return !method || std::strcmp(method, "GET") == 0;
}

} // namespace

// One running exchange: its handle, the header list made for it and the
// response it fills.
struct HttpExchanger::Slot {
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    HttpResponse *response = nullptr;
    size_t index = 0;
    bool busy = false;
};

uint32_t http_read_body_limit(unsigned bufLen, unsigned type)
{
    if (type == KES_CONFIG_TYPE_INT) return kHttpBodyMax;
    return bufLen < kHttpBodyMax ? bufLen : kHttpBodyMax;
}

HttpResponse::~HttpResponse()
{
    std::free(header);
    std::free(body);
}

size_t config_database_collect_header(char *chunk, size_t size, size_t count, void *response)
{
    return write_header(chunk, size, count, response);
}

size_t config_database_collect_body(char *chunk, size_t size, size_t count, void *response)
{
    return write_data(chunk, size, count, response);
}

HttpExchanger::HttpExchanger() : multi(curl_multi_init()), kept()
{
    if (!multi) return;
    // One kept connection for each exchange that can run at once; more
    // would only hold descriptors at the service.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kHttpParallelMax));
}

HttpExchanger::~HttpExchanger()
{
    for (CURL *easy : kept)
        if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
}

bool HttpExchanger::start(Slot *slot, const HttpRequest &request, HttpResponse *response)
{
    CURL *easy = nullptr;
    if (handles_reusable()) {
        CURL *&keptHandle = kept[slot->index];
        if (!keptHandle) keptHandle = curl_easy_init();
        easy = keptHandle;
        if (easy) curl_easy_reset(easy);
    } else {
        easy = curl_easy_init();
    }
    if (!easy) {
        response->result = CURLE_OUT_OF_MEMORY;
        return false;
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The settings web service is reached directly: an empty proxy keeps
    // libcurl from taking one from http_proxy, all_proxy and the like.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, response);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, response);

    // The list is this exchange's own copy, released when it ends.
    curl_slist *headers = nullptr;
    bool listed = true;
    if (request.body) listed = (headers = curl_slist_append(headers, "Expect:")) != nullptr;
    for (const curl_slist *line = request.headers; listed && line; line = line->next) {
        curl_slist *longer = curl_slist_append(headers, line->data);
        if (!longer)
            listed = false;
        else
            headers = longer;
    }
    if (!listed) {
        curl_slist_free_all(headers);
        if (!handles_reusable()) curl_easy_cleanup(easy);
        response->result = CURLE_OUT_OF_MEMORY;
        return false;
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.bodyLen));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (!is_get(request.method)) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void *>(slot));

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_slist_free_all(headers);
        if (!handles_reusable()) curl_easy_cleanup(easy);
        response->result = CURLE_OUT_OF_MEMORY;
        return false;
    }
    slot->easy = easy;
    slot->headers = headers;
    slot->response = response;
    slot->busy = true;
    return true;
}

void HttpExchanger::finish(Slot *slot, CURLcode result)
{
    HttpResponse *response = slot->response;
    // A transfer stopped by write_data at the body limit brought all that
    // was wanted of the answer.
    if (result == CURLE_WRITE_ERROR && response->bodyDropped > kHttpBodyDrainMax) result = CURLE_OK;
    response->result = result;
    long status = 0;
    if (curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        response->status = status;
    curl_off_t bodyBytes = 0;
    if (curl_easy_getinfo(slot->easy, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes) == CURLE_OK &&
        bodyBytes > 0)
        received += static_cast<uint64_t>(bodyBytes);
    curl_multi_remove_handle(multi, slot->easy);
    // Nothing the handle keeps may point at the caller's memory once the
    // exchange is over.
    curl_easy_setopt(slot->easy, CURLOPT_HEADERDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(slot->easy, CURLOPT_WRITEDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(slot->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    curl_easy_setopt(slot->easy, CURLOPT_POSTFIELDS, static_cast<char *>(nullptr));
    if (!handles_reusable()) curl_easy_cleanup(slot->easy);
    curl_slist_free_all(slot->headers);
    slot->easy = nullptr;
    slot->headers = nullptr;
    slot->response = nullptr;
    slot->busy = false;
}

CURLcode HttpExchanger::exchange(const HttpRequest &request, HttpResponse *response)
{
    exchangeAll(&request, response, 1);
    return response->result;
}

void HttpExchanger::exchangeAll(const HttpRequest *requests, HttpResponse *responses, size_t n)
{
    if (!multi) {
        for (size_t i = 0; i < n; ++i)
            responses[i].result = CURLE_FAILED_INIT;
        return;
    }
    Slot slots[kHttpParallelMax];
    for (size_t s = 0; s < kHttpParallelMax; ++s)
        slots[s].index = s;
    size_t next = 0;
    size_t running = 0;
    while (next < n || running > 0) {
        for (size_t s = 0; s < kHttpParallelMax && next < n; ++s) {
            if (slots[s].busy) continue;
            if (start(&slots[s], requests[next], &responses[next])) ++running;
            ++next;
        }
        if (running == 0) continue;

        int stillRunning = 0;
        CURLMcode mc = curl_multi_perform(multi, &stillRunning);
        bool ended = false;
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void *slot = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
            // finish() takes the handle off the multi handle, which ends the
            // message's life: the result is read first.
            CURLcode result = msg->data.result;
            finish(static_cast<Slot *>(slot), result);
            --running;
            ended = true;
        }
        if (mc != CURLM_OK) {
            // The multi handle cannot go on: every running exchange fails.
            for (Slot &slot : slots)
                if (slot.busy) finish(&slot, CURLE_FAILED_INIT);
            running = 0;
            continue;
        }
        if (!ended && running > 0) curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
}
