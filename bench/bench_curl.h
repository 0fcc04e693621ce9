// The libcurl GET handle of the HTTP references: the options the server's
// database sets for a read (2 s time-out, no signals), with the answer's
// header and body collected into the strings given. Header only, so that the
// responder links no benchmark library.
#ifndef KES_BENCH_CURL_H
#define KES_BENCH_CURL_H

#include <curl/curl.h>

#include <string>

namespace kesbench
{

inline size_t curl_collect(char *chunk, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(chunk, size * count);
    return size * count;
}

inline CURL *curl_get_handle(std::string *header, std::string *body)
{
    CURL *curl = curl_easy_init();
    if (!curl) return nullptr;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, header);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    return curl;
}

} // namespace kesbench

#endif
