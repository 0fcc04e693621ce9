// The bus daemon dies and comes back at the same address: the programs on
// it (kescfg, farcall, the main configuration stand-in, kescfg_cli) log the
// loss and end with a failure status instead of living on connected to
// nothing; the service units restart on failure, and a kescfg started again
// owns its names on the new bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cbus.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace
{

// The names the daemon lists.
std::string listed_names(const BusDaemon &bus)
{
    return run({"busctl", "--address=" + bus.address(), "list", "--no-pager", "--no-legend"})
        .output;
}

const char kKescfgProvider[] = "org.vorn.Cbus.Prefix._kes_config._";
const char kKescfgConn[] = "org.vorn.Cbus.Conn._Kes-Config-mgr";
const char kLost[] = "the connection to the bus was lost";

std::unique_ptr<Process> start_kescfg(const BusDaemon &bus, const TempDir &run_dir)
{
    return std::make_unique<Process>(
        std::vector<std::string>{bin("kescfg")},
        std::map<std::string, std::string>{{"CBUS_ADDRESS", bus.address()},
                                           {"VORN_LOG", "stderr"},
                                           {"VORN_RUN_DIR", run_dir.path()},
                                           {"KESCFG_SETTINGS_URL", "http://127.0.0.1:9/setting/"}});
}

bool listed(const BusDaemon &bus, const std::vector<std::string> &names)
{
    return wait_until(
        [&] {
            std::string list = listed_names(bus);
            for (const std::string &n : names)
                if (list.find(n) == std::string::npos) return false;
            return true;
        },
        milliseconds(10000));
}

TEST(BusLoss, ProgramsEndWithAFailureAndKescfgComesBackOnTheNewBus)
{
    BusDaemon bus;
    TempDir run_dir;
    write_file(run_dir.file("maincfg.txt"),
               "cfg.admin.remote_activation.at_commands.enabled int 1\n");
    auto kescfg = start_kescfg(bus, run_dir);
    Process maincfg({bin("maincfg-service"), run_dir.file("maincfg.txt")},
                    {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(maincfg.wait_for_output("maincfg-service ready")) << maincfg.output();
    Process farcall({bin("farcall")}, {{"VORN_LOG", "stderr"},
                                       {"FARCALL_ATSHELL_PORT", std::to_string(free_tcp_port())},
                                       {"FARCALL_SENDSMS", "/bin/true"}});
    ASSERT_TRUE(listed(bus, {kKescfgProvider, kKescfgConn, "org.vorn.Cbus.Conn._farcall"}))
        << listed_names(bus) << kescfg->output() << farcall.output();
    PtyProcess cli({bin("kescfg_cli")}, {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(cli.wait_for_output("!>> ")) << cli.output();
    ASSERT_TRUE(listed(bus, {"org.vorn.Cbus.Conn._kescfg_cli"})) << cli.output();

    bus.kill();
    EXPECT_EQ(kescfg->wait_exit(), 1) << kescfg->output();
    EXPECT_NE(kescfg->output().find(kLost), std::string::npos) << kescfg->output();
    EXPECT_EQ(maincfg.wait_exit(), 1) << maincfg.output();
    EXPECT_NE(maincfg.output().find(kLost), std::string::npos) << maincfg.output();
    EXPECT_EQ(farcall.wait_exit(), 1) << farcall.output();
    EXPECT_NE(farcall.output().find(kLost), std::string::npos) << farcall.output();
    EXPECT_EQ(cli.wait_exit(), 1) << cli.output();
    EXPECT_NE(cli.output().find("ERROR: Lost the connection to cbus server"), std::string::npos)
        << cli.output();

    // A failure status is what makes the units start the services again,
    // for as long as the bus stays away: without a start limit, which would
    // otherwise leave a service stopped after five restarts in 10 s.
    for (const char *unit : {"deploy/kescfg.service.in", "deploy/farcall.service.in"})
        for (const char *line : {"\nRestart=on-failure\n", "\nStartLimitIntervalSec=0\n"})
            EXPECT_NE(read_file(src(unit)).find(line), std::string::npos) << unit << ": " << line;

    // As its unit would: kescfg started again, on the new bus at the same
    // address, provides its prefix and answers.
    bus.start();
    kescfg = start_kescfg(bus, run_dir);
    ASSERT_TRUE(listed(bus, {kKescfgProvider, kKescfgConn}))
        << listed_names(bus) << kescfg->output();
    cbus_conn_t *conn = cbus_conn_create(nullptr, "bus_loss_test");
    ASSERT_TRUE(conn);
    void *reply = nullptr;
    EXPECT_GT(
        cbus_get_reply(
            conn, cbus_send_request(conn, "kes_config.stat.nodb.x", "\xff\xff\xff\xff", 4), &reply),
        0)
        << kescfg->output();
    free(reply);
    cbus_conn_destroy(conn);
}

} // namespace
