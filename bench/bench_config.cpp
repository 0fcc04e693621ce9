// Reading settings, side by side in one run:
//   KescfgRead    kes_config_read_typed of one setting: client library, bus,
//                 kescfg, HTTP GET on the settings stand-in and back
//   CurlGet       the same GET straight from here on one reused libcurl
//                 handle (the HTTP part alone)
//   BusPart       a cbus request of the same sizes answered at once by
//                 bench_responder (the bus part alone)
//   BusHttpChain  a cbus request that bench_responder answers after the same
//                 GET on its own reused handle: the chain of a read (client,
//                 bus, a server, HTTP) without kescfg's code
//   Readv/N       kes_config_readv of N settings; items/s gives the time per
//                 item
// Needs CBUS_ADDRESS (with kescfg on it) and KESCFG_SETTINGS_URL; the
// settings bench/k0 ... bench/k999 must exist (scripts/bench.sh writes them).
#include "bench_child.h"
#include "bench_curl.h"
#include "bench_report.h"

#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kName[] = "kescfg.bench.k0";
const char kPath[] = "bench/k0";
const uint32_t kValueSize = 64;
const int kSettings = 1000;

cbus_conn_t *g_conn;
std::string g_base;
uint32_t g_value_len; // length of the value of bench/k0, found at start

void BM_KescfgRead(benchmark::State &state)
{
    char buf[kValueSize];
    for (auto _ : state) {
        uint32_t len = 0;
        int32_t type = 0;
        int rc = kes_config_read_typed(kName, buf, sizeof buf, &len, &type);
        if (rc != 0 || len != g_value_len) {
            state.SkipWithError("read through kescfg failed");
            break;
        }
    }
}
BENCHMARK(BM_KescfgRead)->UseRealTime();

void BM_CurlGet(benchmark::State &state)
{
    std::string url = g_base + kPath;
    std::string header, body;
    header.reserve(1024);
    body.reserve(1024);
    CURL *curl = kesbench::curl_get_handle(&header, &body);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    for (auto _ : state) {
        header.clear();
        body.clear();
        long code = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlGet)->UseRealTime();

// Read requests to subject, each answered with a read reply of the
// setting's length; the run stops with failed when one is not.
void read_round_trips(benchmark::State &state, const std::string &subject, const char *failed)
{
    unsigned char req[KES_CONFIG_READ_REQ_SIZE];
    kes_config_read_req_put(req, kValueSize, KES_CONFIG_TYPE_ANY);
    unsigned want = KES_CONFIG_READ_RSP_HDR_SIZE + g_value_len;
    for (auto _ : state) {
        cbus_request_t *h = cbus_send_request(g_conn, subject.c_str(), req, sizeof req);
        void *reply = nullptr;
        int n = cbus_get_reply(g_conn, h, &reply);
        std::free(reply);
        if (n != int(want)) {
            state.SkipWithError(failed);
            break;
        }
    }
}

void BM_BusPart(benchmark::State &state)
{
    // Same subject length, request payload and reply length as the read.
    std::string subject =
        "bench.n." + std::to_string(KES_CONFIG_READ_RSP_HDR_SIZE + g_value_len) + ".";
    std::string real = std::string(KES_CONFIG_PREFIX) + KES_CONFIG_OP_READ + "." + kName;
    if (subject.size() < real.size()) subject.append(real.size() - subject.size(), 'x');
    read_round_trips(state, subject, "bus request failed");
}
BENCHMARK(BM_BusPart)->UseRealTime();

void BM_BusHttpChain(benchmark::State &state)
{
    read_round_trips(state, std::string("bench.http.") + kPath, "bus and HTTP chain failed");
}
BENCHMARK(BM_BusHttpChain)->UseRealTime();

void BM_Readv(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::vector<std::string> names;
    std::vector<std::vector<char>> values(static_cast<size_t>(n), std::vector<char>(kValueSize));
    std::vector<kes_config_item_t> items(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        names.push_back("kescfg.bench.k" + std::to_string(i % kSettings));
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            items[size_t(i)] = kes_config_item_t{KES_CONFIG_TYPE_STRING,
                                                 names[size_t(i)].c_str(),
                                                 values[size_t(i)].data(),
                                                 kValueSize,
                                                 0,
                                                 1};
        int rc = kes_config_readv("kescfg", uint32_t(n), items.data());
        if (rc != 0 || items[size_t(n - 1)].result != 0) {
            state.SkipWithError("readv failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Readv)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    kesbench::need_env("CBUS_ADDRESS");
    g_base = kesbench::need_env("KESCFG_SETTINGS_URL");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    kesbench::Child responder({"bench_responder"});
    if (!responder.wait_for("cbus ready")) {
        std::fprintf(stderr, "bench_config: bench_responder did not start\n");
        return 1;
    }
    _fdloop_t *loop = fdloop_init();
    g_conn = cbus_conn_create(loop, "bench-config");
    if (!g_conn) return 1;
    kes_config_init_cbus(g_conn, nullptr);

    char buf[kValueSize];
    int32_t type = 0;
    if (kes_config_read_typed(kName, buf, sizeof buf, &g_value_len, &type) != 0) {
        std::fprintf(stderr, "bench_config: kescfg does not serve %s\n", kName);
        return 1;
    }
    int status = kesbench::run_main(argc, argv);
    cbus_conn_destroy(g_conn);
    fdloop_destroy(loop);
    curl_global_cleanup();
    return status;
}
