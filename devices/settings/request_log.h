// One line per request on standard output, flushed, so that tests can see
// what reached the service: "<METHOD> <target> <answer>[ <body>]\n", the body
// (PUT only) in the settings file's escape form; a body beyond 1024 bytes as
// its first 1024 and "...(N bytes)".
#ifndef KES_SETTINGS_REQUEST_LOG_H
#define KES_SETTINGS_REQUEST_LOG_H

#include <string>

namespace settings
{

// Off: no request lines at all (a long run whose lines nobody reads).
// Set before the first request.
void set_request_log(bool on);
void log_request(const std::string &method, const std::string &target, const std::string &answer,
                 const std::string *body);
// The ready line, "listening on 127.0.0.1:PORT\n".
void log_ready(int port);
// A change of the answer delay, "answer delay N ms\n".
void log_delay(int ms);

// Key of a request target below "/setting/": the raw target without the
// prefix and without any query. False when the target is not below it.
bool setting_key(const std::string &target, std::string *key);

} // namespace settings

#endif
