// maincfg-service [--file] FILE: a stand-in of the device's main
// configuration service. It holds "cfg." settings of the string and int
// types, loads them from FILE at start (a missing FILE is an empty store),
// saves FILE after every change, and answers the requests of maincfg_proto.h
// on the bus under "maincfg.". It answers only root, its own user and the
// users MAINCFG_ALLOWED_USERS names, as the bus daemon reports the
// requester's user; the settings hold the remote-activation password. It
// prints "maincfg-service ready" once it serves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <syslog.h>
#include <unistd.h>

#include "cbus.h"
#include "fdloop.h"
#include "kes_config_types.h"
#include "kes_log_window.h"
#include "kes_users.h"
#include "maincfg_proto.h"
#include "maincfg_store.h"
#include "kes_version.h"
#include "vell.h"

namespace
{

MaincfgStore *store = nullptr;
// The users served besides root and the service's own user.
std::set<uint32_t> allowed_users;
// At most this many refusal lines per window; the rest are counted.
const int kRefusalLines = 20;
const time_t kRefusalWindowS = 10;
// Live for the whole process; the platform has no way to release them.
_fdloop_t *service_loop = nullptr;
cbus_conn_t *service_conn = nullptr;

void append(std::vector<unsigned char> *out, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    out->insert(out->end(), p, p + len);
}

void reply_result(cbus_conn_t *conn, int32_t result)
{
    cbus_send_reply(conn, &result, sizeof result);
}

// The payload as a name: zero-terminated within its length, bounded.
bool payload_text(const void *payload, unsigned length, std::string *out)
{
    if (!payload || length == 0 || length > MAINCFG_NAME_MAX + 1) return false;
    const char *p = static_cast<const char *>(payload);
    const void *nul = std::memchr(p, '\0', length);
    if (!nul) return false;
    out->assign(p, static_cast<const char *>(nul));
    return true;
}

void encode_value(const MaincfgValue &v, std::vector<unsigned char> *bytes)
{
    if (v.type == KES_CONFIG_TYPE_INT)
        append(bytes, &v.number, sizeof v.number);
    else
        append(bytes, v.text.c_str(), v.text.size() + 1);
}

void handle_read(cbus_conn_t *conn, const std::string &name)
{
    maincfg_value_hdr_t hdr = {MAINCFG_NOT_FOUND, 0, 0};
    std::vector<unsigned char> value;
    if (const MaincfgValue *v = store->find(name)) {
        encode_value(*v, &value);
        hdr = {MAINCFG_OK, v->type, uint32_t(value.size())};
    }
    std::vector<unsigned char> out;
    append(&out, &hdr, sizeof hdr);
    append(&out, value.data(), value.size());
    cbus_send_reply(conn, out.data(), unsigned(out.size()));
}

void handle_readm(cbus_conn_t *conn, const std::string &pattern)
{
    auto matches = store->match(pattern);
    maincfg_list_hdr_t hdr = {MAINCFG_OK, uint32_t(matches.size())};
    std::vector<unsigned char> out;
    append(&out, &hdr, sizeof hdr);
    for (const auto &m : matches) {
        std::vector<unsigned char> value;
        encode_value(m.second, &value);
        maincfg_record_hdr_t rec = {m.second.type, uint32_t(m.first.size() + 1),
                                    uint32_t(value.size())};
        append(&out, &rec, sizeof rec);
        append(&out, m.first.c_str(), m.first.size() + 1);
        append(&out, value.data(), value.size());
    }
    cbus_send_reply(conn, out.data(), unsigned(out.size()));
}

int32_t handle_write(const void *payload, unsigned length)
{
    maincfg_reader_t r = {static_cast<const unsigned char *>(payload), payload ? length : 0u, 0};
    maincfg_record_hdr_t rec;
    const unsigned char *name = nullptr;
    const unsigned char *value = nullptr;
    if (maincfg_take(&r, &rec, sizeof rec) != MAINCFG_OK || rec.name_len == 0 ||
        rec.name_len > MAINCFG_NAME_MAX + 1 || rec.value_len > MAINCFG_VALUE_MAX ||
        maincfg_skip(&r, &name, rec.name_len) != MAINCFG_OK ||
        maincfg_skip(&r, &value, rec.value_len) != MAINCFG_OK || name[rec.name_len - 1] != '\0')
        return MAINCFG_BAD_REQUEST;
    std::string key(reinterpret_cast<const char *>(name));
    if (!MaincfgStore::valid_name(key)) return MAINCFG_BAD_REQUEST;
    MaincfgValue v;
    v.type = rec.type;
    if (rec.type == KES_CONFIG_TYPE_INT) {
        if (rec.value_len != sizeof(int32_t)) return MAINCFG_BAD_REQUEST;
        std::memcpy(&v.number, value, sizeof v.number);
    } else if (rec.type == KES_CONFIG_TYPE_STRING) {
        // The terminator is optional on the wire; it never reaches the store.
        size_t n = rec.value_len;
        if (n > 0 && value[n - 1] == '\0') n--;
        v.text.assign(reinterpret_cast<const char *>(value), n);
        if (!MaincfgStore::valid_text(v.text)) return MAINCFG_BAD_REQUEST;
    } else {
        return MAINCFG_BAD_REQUEST;
    }
    store->set(key, v);
    return store->save() ? MAINCFG_OK : MAINCFG_FAILED;
}

// Reads MAINCFG_ALLOWED_USERS. False (with the word in *bad) for a word
// that names no user: a typing error must not leave the service answering
// fewer or other users than meant without anyone noticing.
bool read_allowed_users(std::string *bad)
{
    return kes::parse_users(std::getenv("MAINCFG_ALLOWED_USERS"), &allowed_users, bad);
}

void log_refusal(const char *subject, const cbus_sender_t &who, int rc)
{
    static kes::LogWindow window(kRefusalLines, kRefusalWindowS);
    if (!window.admit_now(LOG_WARNING, "maincfg-service: %d further refusals not logged\n")) return;
    if (rc == 0)
        vell_slog(LOG_WARNING,
                  "maincfg-service: refused %s from uid %u (%s): not a user this service "
                  "answers\n",
                  subject, unsigned(who.uid), who.name);
    else
        vell_slog(LOG_WARNING, "maincfg-service: refused %s: the sender is not known (%s)\n",
                  subject, std::strerror(-rc));
}

// True when the requester is served: root, the service's own user, or one
// MAINCFG_ALLOWED_USERS names. A requester the daemon cannot vouch for (it
// has already left) is not.
bool sender_allowed(cbus_conn_t *conn, const char *subject)
{
    cbus_sender_t who;
    int rc = cbus_sender_get(conn, &who);
    if (rc == 0 && (who.uid == 0 || who.uid == geteuid() || allowed_users.count(who.uid)))
        return true;
    log_refusal(subject, who, rc);
    return false;
}

// The refusal in the reply layout of the request.
void reply_refused(cbus_conn_t *conn, const char *subject)
{
    if (std::strcmp(subject, MAINCFG_SUBJECT_READ) == 0) {
        maincfg_value_hdr_t hdr = {MAINCFG_REFUSED, 0, 0};
        cbus_send_reply(conn, &hdr, sizeof hdr);
    } else if (std::strcmp(subject, MAINCFG_SUBJECT_READM) == 0) {
        maincfg_list_hdr_t hdr = {MAINCFG_REFUSED, 0};
        cbus_send_reply(conn, &hdr, sizeof hdr);
    } else {
        reply_result(conn, MAINCFG_REFUSED);
    }
}

int on_request(void *c, const char *subject, const void *payload, unsigned length)
{
    auto *conn = static_cast<cbus_conn_t *>(c);
    // A ping tells nothing but that the service serves: everyone may ask.
    if (std::strcmp(subject, MAINCFG_SUBJECT_PING) != 0 && !sender_allowed(conn, subject)) {
        reply_refused(conn, subject);
        return 0;
    }
    std::string text;
    if (std::strcmp(subject, MAINCFG_SUBJECT_READ) == 0) {
        if (payload_text(payload, length, &text))
            handle_read(conn, text);
        else
            reply_result(conn, MAINCFG_BAD_REQUEST);
    } else if (std::strcmp(subject, MAINCFG_SUBJECT_READM) == 0) {
        if (payload_text(payload, length, &text))
            handle_readm(conn, text);
        else
            reply_result(conn, MAINCFG_BAD_REQUEST);
    } else if (std::strcmp(subject, MAINCFG_SUBJECT_WRITE) == 0) {
        reply_result(conn, handle_write(payload, length));
    } else if (std::strcmp(subject, MAINCFG_SUBJECT_PING) == 0) {
        reply_result(conn, MAINCFG_OK);
    } else if (std::strcmp(subject, MAINCFG_SUBJECT_DELETE) == 0) {
        if (!payload_text(payload, length, &text))
            reply_result(conn, MAINCFG_BAD_REQUEST);
        else if (!store->erase(text))
            reply_result(conn, MAINCFG_NOT_FOUND);
        else
            reply_result(conn, store->save() ? MAINCFG_OK : MAINCFG_FAILED);
    } else {
        reply_result(conn, MAINCFG_BAD_REQUEST);
    }
    return 0;
}

int ignore_signal(void *, const char *, const void *, unsigned)
{
    return 0;
}

} // namespace

const char kUsage[] = "usage: maincfg-service [--file] FILE | --help | --version\n"
                      "A stand-in of the device's main configuration service: serves the\n"
                      "settings kept in FILE on the bus.\n"
                      "Settings (environment): CBUS_ADDRESS; MAINCFG_ALLOWED_USERS, the users\n"
                      "(names or ids, apart by commas) it answers besides root and its own\n"
                      "user, e.g. MAINCFG_ALLOWED_USERS=farcall; others are refused (-4).\n";

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "maincfg-service", kUsage);
    if (status >= 0) return status;
    // "--file FILE" as the settings web service stand-in takes it, or FILE.
    const char *file = nullptr;
    if (argc == 2 && argv[1][0] != '-')
        file = argv[1];
    else if (argc == 3 && std::strcmp(argv[1], "--file") == 0)
        file = argv[2];
    if (!file) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string bad;
    if (!read_allowed_users(&bad)) {
        std::fprintf(stderr, "maincfg-service: MAINCFG_ALLOWED_USERS: no such user \"%s\"\n",
                     bad.c_str());
        return 1;
    }
    MaincfgStore settings(file);
    if (!settings.load()) {
        std::fprintf(stderr, "maincfg-service: cannot read %s\n", file);
        return 1;
    }
    store = &settings;

    service_loop = fdloop_init();
    if (!service_loop) {
        std::fprintf(stderr, "maincfg-service: no event loop\n");
        return 1;
    }
    service_conn = cbus_conn_create(service_loop, "maincfg");
    if (!service_conn) {
        std::fprintf(stderr, "maincfg-service: cannot reach the bus\n");
        return 1;
    }
    cbus_conn_set_rx_cb(service_conn, ignore_signal, on_request, on_request);
    if (cbus_provide(service_conn, MAINCFG_PREFIX) != 0) {
        std::fprintf(stderr, "maincfg-service: %s is already served\n", MAINCFG_PREFIX);
        return 1;
    }
    std::printf("maincfg-service ready\n");
    std::fflush(stdout);
    return fdloop_loop(service_loop) == 0 ? 0 : 1;
}
