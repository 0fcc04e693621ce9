// maincfg-ctl: sets, reads, deletes and lists settings of the main
// configuration service stand-in over the bus.
//
//   maincfg-ctl set NAME int VALUE
//   maincfg-ctl set NAME string TEXT
//   maincfg-ctl get NAME          prints the value
//   maincfg-ctl del NAME
//   maincfg-ctl list [PATTERN]    prints "NAME TYPE VALUE" lines; default "cfg.*"
//
// Exit status 0 on success, 1 when the service refused or cannot be reached,
// 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cbus.h"
#include "fdloop.h"
#include "kes_config_types.h"
#include "maincfg_proto.h"
#include "vorn_config.h"
#include "kes_version.h"

namespace
{

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kStringBuf = MAINCFG_VALUE_MAX + 1;

// The platform has no way to release a loop; kept reachable until exit.
_fdloop_t *ctl_loop = nullptr;

const char kUsage[] = "usage: maincfg-ctl set NAME int|string VALUE | get NAME | del NAME | "
                      "list [PATTERN] | --help | --version\n"
                      "Reads and changes the settings of the main configuration service\n"
                      "stand-in (maincfg-service) over the bus.\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Sends one request and returns the int32 result of its reply.
int32_t request_result(cbus_conn_t *conn, const char *subject, const void *payload, unsigned length)
{
    cbus_request_t *req = cbus_send_request(conn, subject, payload, length);
    if (!req) return MAINCFG_FAILED;
    void *reply = nullptr;
    int n = cbus_get_reply(conn, req, &reply);
    int32_t result = MAINCFG_FAILED;
    if (n >= int(sizeof result) && reply) std::memcpy(&result, reply, sizeof result);
    std::free(reply);
    return result;
}

int cmd_set(cbus_conn_t *conn, const char *name, const char *type, const char *text)
{
    maincfg_record_hdr_t rec = {};
    std::vector<unsigned char> value;
    if (std::strcmp(type, "int") == 0) {
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(text, &end, 0);
        if (!*text || *end || errno || n < INT32_MIN || n > INT32_MAX) return usage();
        int32_t v = int32_t(n);
        rec.type = KES_CONFIG_TYPE_INT;
        value.resize(sizeof v);
        std::memcpy(value.data(), &v, sizeof v);
    } else if (std::strcmp(type, "string") == 0) {
        rec.type = KES_CONFIG_TYPE_STRING;
        value.assign(text, text + std::strlen(text) + 1);
    } else {
        return usage();
    }
    rec.name_len = uint32_t(std::strlen(name) + 1);
    rec.value_len = uint32_t(value.size());
    std::vector<unsigned char> payload(sizeof rec);
    std::memcpy(payload.data(), &rec, sizeof rec);
    payload.insert(payload.end(), name, name + rec.name_len);
    payload.insert(payload.end(), value.begin(), value.end());
    int32_t rc =
        request_result(conn, MAINCFG_SUBJECT_WRITE, payload.data(), unsigned(payload.size()));
    if (rc != MAINCFG_OK) {
        std::fprintf(stderr, "maincfg-ctl: set %s failed (%d)\n", name, int(rc));
        return kExitFailed;
    }
    return 0;
}

void print_item(const char *name, int32_t type, const void *value, uint32_t length)
{
    if (type == KES_CONFIG_TYPE_INT && length == sizeof(int32_t)) {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        std::printf("%s int %d\n", name, int(v));
    } else if (type == KES_CONFIG_TYPE_STRING) {
        std::printf("%s string %s\n", name, static_cast<const char *>(value));
    } else {
        std::printf("%s type%d (%u bytes)\n", name, int(type), unsigned(length));
    }
}

const char kRefused[] = "maincfg-ctl: the main configuration service does not answer this user\n";

int cmd_get(const char *name)
{
    int32_t v = 0;
    int rc = config_read_int(name, &v);
    if (rc == 0) {
        std::printf("%d\n", int(v));
        return 0;
    }
    std::vector<char> buf(kStringBuf);
    if (rc != MAINCFG_REFUSED) rc = config_read_string(name, buf.data(), uint32_t(buf.size()));
    if (rc == 0) {
        std::printf("%s\n", buf.data());
        return 0;
    }
    if (rc == MAINCFG_REFUSED)
        std::fputs(kRefused, stderr);
    else
        std::fprintf(stderr, "maincfg-ctl: %s not found\n", name);
    return kExitFailed;
}

int cmd_list(const char *pattern)
{
    uint32_t count = 0;
    kes_config_item_t *items = nullptr;
    int rc = config_readm(pattern, &count, &items);
    if (rc != 0) {
        if (rc == MAINCFG_REFUSED)
            std::fputs(kRefused, stderr);
        else
            std::fprintf(stderr, "maincfg-ctl: list %s failed\n", pattern);
        std::free(items);
        return kExitFailed;
    }
    for (uint32_t i = 0; i < count; i++)
        print_item(items[i].name, items[i].type, items[i].value, items[i].length);
    std::free(items);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "maincfg-ctl", kUsage);
    if (status >= 0) return status;
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (!((cmd == "set" && argc == 5) || (cmd == "get" && argc == 3) ||
          (cmd == "del" && argc == 3) || (cmd == "list" && argc <= 3)))
        return usage();

    ctl_loop = fdloop_init();
    if (!ctl_loop) return kExitFailed;
    // A name of its own per run, so that several tools can run at once.
    std::string conn_name = "maincfg_ctl_" + std::to_string(getpid());
    cbus_conn_t *conn = cbus_conn_create(ctl_loop, conn_name.c_str());
    if (!conn) {
        std::fprintf(stderr, "maincfg-ctl: cannot reach the bus\n");
        return kExitFailed;
    }
    if (config_init_cbus(conn, nullptr) != 0) {
        std::fprintf(stderr, "maincfg-ctl: the main configuration service does not answer\n");
        cbus_conn_destroy(conn);
        return kExitFailed;
    }

    int rc;
    if (cmd == "set") {
        rc = cmd_set(conn, argv[2], argv[3], argv[4]);
    } else if (cmd == "get") {
        rc = cmd_get(argv[2]);
    } else if (cmd == "del") {
        int32_t r = request_result(conn, MAINCFG_SUBJECT_DELETE, argv[2],
                                   unsigned(std::strlen(argv[2]) + 1));
        rc = r == MAINCFG_OK ? 0 : kExitFailed;
        if (rc) std::fprintf(stderr, "maincfg-ctl: del %s failed (%d)\n", argv[2], int(r));
    } else {
        rc = cmd_list(argc == 3 ? argv[2] : "cfg.*");
    }
    cbus_conn_destroy(conn);
    return rc;
}
