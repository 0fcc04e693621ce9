// kescfg on a bus of its own with the repository's private bus
// configuration, and a subscriber to its change signals that never reads:
// the others are served and the daemon's memory stays within what the
// configuration lets it hold for one connection.
#include "settings_fixture.h"

#include "cbus.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using serversys::SettingsService;
using testsupport::milliseconds;

// Resident memory of a process, in KiB (VmRSS), or -1.
long rss_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// What the private bus configuration lets the daemon hold for a connection
// that does not read (its max_outgoing_bytes).
const long kHeldForOneKiB = 32 * 1024;

// The change signals of 192 MiB of values go to a subscriber that has
// stopped: the writer's writes and reads are answered throughout, and the
// daemon grows by about what it holds for the stopped subscriber, not by
// what was sent to it.
TEST(IdleSubscriber, CostsOnlyItself)
{
    testsupport::PrivateBus bus;
    SettingsService service("");
    testsupport::TempDir dir;
    testsupport::Process kescfg({testsupport::bin("kescfg")},
                                {{"KESCFG_SETTINGS_URL", service.base_url()},
                                 {"VORN_LOG", "stderr"},
                                 {"VORN_RUN_DIR", dir.path()}});
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = cbus_conn_create(loop, "listener_test");
    ASSERT_TRUE(conn);
    ASSERT_EQ(kes_config_init_cbus(conn, nullptr), 0);
    ASSERT_TRUE(testsupport::wait_until([] { return kes_config_status("kescfg.x", nullptr) >= 0; },
                                        milliseconds(10000)))
        << kescfg.output();

    testsupport::Process watcher({testsupport::bin("change_watcher"), "kescfg.*"});
    ASSERT_TRUE(watcher.wait_for_output("subscribed"));
    watcher.signal(SIGSTOP);
    long before = rss_kib(bus.pid());
    ASSERT_GT(before, 0);

    setenv("CBUS_TIMEOUT_MS", "10000", 1);
    const int rounds = 64, items = 3;
    const size_t valueBytes = 1024 * 1024;
    std::vector<std::string> values(items);
    std::vector<std::string> names(items + 1);
    for (int round = 0; round < rounds; ++round) {
        std::vector<kes_config_item_t> batch(items + 1);
        for (int i = 0; i < items; ++i) {
            values[i] = std::string(valueBytes, static_cast<char>('a' + (round * items + i) % 26));
            names[i] = "kescfg.big" + std::to_string(i);
            batch[i].name = names[i].c_str();
            batch[i].type = KES_CONFIG_TYPE_STRING;
            batch[i].value = &values[i][0];
        }
        std::string mark = std::to_string(round);
        names[items] = "kescfg.mark";
        batch[items].name = names[items].c_str();
        batch[items].type = KES_CONFIG_TYPE_STRING;
        batch[items].value = &mark[0];
        ASSERT_EQ(kes_config_writev("kescfg.big", items + 1, batch.data()), 0) << kescfg.output();
        char text[16] = "";
        ASSERT_EQ(kes_config_read_string("kescfg.mark", text, sizeof text), 0)
            << "round " << round << "\n"
            << kescfg.output();
        EXPECT_EQ(std::string(text), mark);
        service.requests(); // its log is read, so that a full pipe never holds it
    }
    unsetenv("CBUS_TIMEOUT_MS");
    long grown = rss_kib(bus.pid()) - before;
    std::printf("the daemon grew by %ld KiB (from %ld KiB)\n", grown, before);
    EXPECT_LT(grown, 3 * kHeldForOneKiB) << "the daemon grew by " << grown << " KiB";
    EXPECT_TRUE(kescfg.running());
    watcher.signal(SIGCONT);
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
}

} // namespace
