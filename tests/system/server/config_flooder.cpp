// A client that floods kescfg with writes, for the tests and benchmarks of
// fair service:
//
//   config_flooder raw COUNT       COUNT write signals sent straight on the
//                                  bus, without the client library's write
//                                  window (a foreign client), each to a
//                                  name of its own, kescfg.flood<i> = <i>
//   config_flooder library MS      writes through the client library as fast
//                                  as it can for MS milliseconds, cycling
//                                  over 100 names kescfg.flood<i % 100>
//   config_flooder writev COUNT    COUNT kes_config_writev calls through the
//                                  client library, each of 64 strings of
//                                  180 bytes to names of their own,
//                                  kescfg.floodv<i>_<k>
//
// Then prints "SENT <writes that returned 0> FAILED <the others>" (raw: once
// the bus daemon has read them all) and
// waits for the end of standard input, so that its connection (its queue's
// sender) stays on the bus while the test looks.
#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

const int kLibraryNames = 100;
// Each value below the size from which an HTTP client may wait for
// "100 Continue", so that a PUT costs only the service's delay.
const int kWritevItems = 64;
const size_t kWritevValueBytes = 179; // with its terminating zero: 180

int send_writev(long i)
{
    std::string value(kWritevValueBytes, 'v');
    std::string names[kWritevItems];
    kes_config_item_t items[kWritevItems] = {};
    for (int k = 0; k < kWritevItems; ++k) {
        names[k] = "kescfg.floodv" + std::to_string(i) + "_" + std::to_string(k);
        items[k].name = names[k].c_str();
        items[k].type = KES_CONFIG_TYPE_STRING;
        items[k].value = &value[0];
    }
    return kes_config_writev("kescfg.floodv", kWritevItems, items);
}

int send_raw(cbus_conn_t *conn, long i)
{
    std::string value = std::to_string(i);
    std::string payload(KES_CONFIG_WRITE_HDR_SIZE, '\0');
    kes_config_write_put(&payload[0], KES_CONFIG_TYPE_STRING, static_cast<uint32_t>(value.size()));
    payload += value;
    std::string subject = "kes_config.write.kescfg.flood" + value;
    return cbus_send_signal(conn, subject.c_str(), payload.data(),
                            static_cast<unsigned>(payload.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "raw") != 0 && std::strcmp(argv[1], "library") != 0 &&
                      std::strcmp(argv[1], "writev") != 0)) {
        std::fprintf(stderr, "usage: config_flooder raw COUNT | library MS | writev COUNT\n");
        return 2;
    }
    long n = std::strtol(argv[2], nullptr, 10);
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "config_flooder") : nullptr;
    if (!conn || kes_config_init_cbus(conn, nullptr) != 0) {
        std::fprintf(stderr, "config_flooder: no bus\n");
        return 1;
    }
    long sent = 0, failed = 0;
    if (std::strcmp(argv[1], "raw") == 0) {
        for (long i = 0; i < n; ++i)
            (send_raw(conn, i) == 0 ? sent : failed)++;
        // A round trip through the daemon (a listing of its names, for a
        // subject nobody provides): it has read every signal by its answer.
        void *reply = nullptr;
        cbus_get_reply(conn, cbus_send_request(conn, "nobody.x", nullptr, 0), &reply);
        std::free(reply);
    } else if (std::strcmp(argv[1], "writev") == 0) {
        for (long i = 0; i < n; ++i) {
            int r = send_writev(i);
            if (r != 0) std::fprintf(stderr, "config_flooder: writev %ld: %d\n", i, r);
            (r == 0 ? sent : failed)++;
        }
    } else {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
        for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
            std::string name = "kescfg.flood" + std::to_string(i % kLibraryNames);
            (kes_config_write_string(name.c_str(), std::to_string(i).c_str()) == 0 ? sent
                                                                                   : failed)++;
        }
    }
    std::printf("SENT %ld FAILED %ld\n", sent, failed);
    std::fflush(stdout);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
