#include "request_log.h"
#include "settings_store.h"

#include <cstdio>
#include <mutex>

namespace settings
{

namespace
{
std::mutex log_mutex;
const char kSettingPrefix[] = "/setting/";
// Longer bodies are logged cut: whoever reads the log (a test) may read it
// only now and then, and a full pipe would stall the service.
const size_t kLoggedBodyMax = 1024;
} // namespace

namespace
{
bool requests_logged = true;
} // namespace

void set_request_log(bool on)
{
    requests_logged = on;
}

void log_request(const std::string &method, const std::string &target, const std::string &answer,
                 const std::string *body)
{
    if (!requests_logged) return;
    std::string line = method + " " + target + " " + answer;
    if (body && body->size() > kLoggedBodyMax)
        line += " " + file_escape(body->substr(0, kLoggedBodyMax)) + "...(" +
                std::to_string(body->size()) + " bytes)";
    else if (body)
        line += " " + file_escape(*body);
    line += "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void log_ready(int port)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
}

void log_delay(int ms)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::printf("answer delay %d ms\n", ms);
    std::fflush(stdout);
}

bool setting_key(const std::string &target, std::string *key)
{
    const size_t prefix_len = sizeof(kSettingPrefix) - 1;
    if (target.compare(0, prefix_len, kSettingPrefix) != 0) return false;
    std::string rest = target.substr(prefix_len);
    size_t query = rest.find('?');
    if (query != std::string::npos) rest.resize(query);
    *key = rest;
    return true;
}

} // namespace settings
