// Who receives the client library's written values and whose change and
// validation signals it believes, on a bus daemon with the default policy of
// a system bus and the shipped policy; the server is a scripted peer under
// the configuration service's account, the others are peers under the
// account nobody or plain connections of the test's own user.
#include "kes_config_client.h"

#include "cbus.h"
#include "config_vbuf.h"
#include "fdloop.h"
#include "loop_wait.h"
#include "stderr_capture.h"
#include "system_bus.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// One value-buffer record as the server lays it out.
std::string rec(int type, const std::string &name, const std::string &value)
{
    char *buf = nullptr;
    unsigned n = kes_config_vbuf_add(&buf, 0, nullptr, type, name.c_str(), value.data(),
                                     unsigned(value.size()), 0);
    std::string out(buf, n);
    std::free(buf);
    return out;
}

std::vector<std::string> as_nobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

// What the callbacks were given.
std::vector<std::string> changed;
std::vector<std::string> judged;

void on_change(uint32_t count, kes_config_item_t *items, void *)
{
    for (uint32_t i = 0; i < count; i++)
        changed.push_back(items[i].name);
}

void on_proposal(uint32_t count, kes_config_item_t *items, void *)
{
    for (uint32_t i = 0; i < count; i++) {
        judged.push_back(items[i].name);
        items[i].result = 0;
    }
}

class ClientSenders : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers under another user";
        bus_ = std::make_unique<SystemBus>(
            std::map<std::string, std::string>{{"kescfg", current_user()}});
        loop_ = fdloop_init();
        conn_ = cbus_conn_create(loop_, "kescfg_cli");
        ASSERT_NE(conn_, nullptr);
        kes_config_init_cbus(conn_, nullptr);
    }
    void TearDown() override
    {
        if (conn_) cbus_conn_destroy(conn_);
        if (loop_) fdloop_destroy(loop_);
    }

    // The configuration server: it provides "kes_config." and prints every
    // configuration signal it receives; lines come from standard input.
    void start_server()
    {
        server_ = std::make_unique<Process>(
            std::vector<std::string>{bin("scripted_peer"), "Kes-Config-mgr", "provide kes_config.",
                                     "filter kes_config."},
            std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
        ASSERT_TRUE(server_->wait_for_output("READY\n")) << server_->output();
    }

    std::unique_ptr<SystemBus> bus_;
    _fdloop_t *loop_ = nullptr;
    cbus_conn_t *conn_ = nullptr;
    std::unique_ptr<Process> server_;
};

// Written values go to the server alone: another user's filter of every
// configuration signal sees none of them, while it sees the broadcasts
// (delete by pattern, sync) that follow them from the same sender.
TEST_F(ClientSenders, WrittenValuesReachTheServerAlone)
{
    start_server();
    Process eve(as_nobody({bin("scripted_peer"), "eve", "filter kes_config."}),
                {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(eve.wait_for_output("READY\n")) << eve.output();

    kes_config_item_t items[1] = {
        {KES_CONFIG_TYPE_STRING, "kescfg.secret.pin", const_cast<char *>("4711"), 0, 0, 0}};
    EXPECT_EQ(kes_config_write_string("kescfg.secret.wifi_psk", "hunter2"), 0);
    EXPECT_EQ(kes_config_writev("kescfg", 1, items), 0);
    EXPECT_EQ(kes_config_delete("kescfg.secret.old"), 0);
    EXPECT_EQ(kes_config_deletem("kescfg.tmp.*"), 0);
    EXPECT_EQ(kes_config_sync("kescfg"), 0);

    for (const char *line :
         {"SIG kes_config.write.kescfg.secret.wifi_psk [", "SIG kes_config.writev.kescfg [",
          "SIG kes_config.write.kescfg.secret.old [", "SIG kes_config.delm.kescfg.tmp.* []",
          "SIG kes_config.sync.kescfg []"})
        EXPECT_TRUE(server_->wait_for_output(line)) << line << "\n" << server_->output();
    // Signals of one sender arrive in order: once the sync is there, every
    // write before it would be too.
    ASSERT_TRUE(eve.wait_for_output("SIG kes_config.sync.kescfg []\n")) << eve.output();
    EXPECT_NE(eve.output().find("SIG kes_config.delm.kescfg.tmp.* []\n"), std::string::npos)
        << eve.output();
    EXPECT_EQ(eve.output().find("write"), std::string::npos) << eve.output();
    EXPECT_EQ(eve.output().find(hex("hunter2")), std::string::npos) << eve.output();
    EXPECT_EQ(eve.output().find(hex("4711")), std::string::npos) << eve.output();
}

// Without a server a write is not reported sent: nothing could receive it.
TEST_F(ClientSenders, WriteWithoutAServerFails)
{
    kes_config_item_t items[1] = {{KES_CONFIG_TYPE_INT, "kescfg.n", nullptr, 0, 0, 0}};
    int32_t seven = 7;
    items[0].value = &seven;
    EXPECT_EQ(kes_config_write_string("kescfg.a", "x"), CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(kes_config_write_int("kescfg.n", 1), CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(kes_config_delete("kescfg.a"), CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(kes_config_writev(nullptr, 1, items), CBUS_ERR_NO_PROVIDER);
    // Broadcasts are sent as before, whoever listens.
    EXPECT_EQ(kes_config_sync("kescfg"), 0);
}

// Change notifications and validation proposals count only from the server:
// a foreign connection's, of another user or of the same one, reach no
// subscriber and no validator, and each foreign sender is logged once.
TEST_F(ClientSenders, ForgedChangesAndProposalsAreNotDelivered)
{
    start_server();
    TempDir dir;
    StderrToFile log(dir.file("stderr"));
    changed.clear();
    judged.clear();
    ASSERT_EQ(kes_config_change_register("kescfg.", on_change, nullptr), 0);
    ASSERT_EQ(kes_config_validator_register(on_proposal, "v1", nullptr), 0);
    ASSERT_TRUE(server_->wait_for_output("SIG kes_config.validate.register ["))
        << server_->output();

    const std::string forged_change = hex(rec(2, "kescfg.forged", "x"));
    const std::string forged_items = hex(rec(2, "kescfg.forged_item", "x"));
    const std::vector<std::string> forge = {
        bin("scripted_peer"),
        "forger",
        "signal kes_config.change.kescfg " + forged_change,
        "signal kes_config.change.kescfg " + forged_change,
        "signal kes_config.clnt_validate.v1 " + forged_items,
        // A round trip through the daemon: the signals above are on their
        // way to the client before anything the server sends afterwards.
        "ask kes_config.stat.kescfg",
    };
    for (const auto &argv : {as_nobody(forge), forge}) {
        Process forger(argv, {{"VORN_LOG", "stderr"}});
        ASSERT_TRUE(forger.wait_for_output("ANSWER ")) << forger.output();
    }
    server_->write_stdin("signal kes_config.change.kescfg " + hex(rec(2, "kescfg.real", "y")) +
                         "\n");
    server_->write_stdin("signal kes_config.clnt_validate.v1 " +
                         hex(rec(2, "kescfg.real_item", "y")) + "\n");
    ASSERT_TRUE(run_loop_until(loop_, [] { return !changed.empty() && !judged.empty(); }));
    EXPECT_EQ(changed, std::vector<std::string>{"kescfg.real"});
    EXPECT_EQ(judged, std::vector<std::string>{"kescfg.real_item"});
    // The one answer is to the server's proposal.
    EXPECT_TRUE(server_->wait_for_output("SIG kes_config.validate.rsp [")) << server_->output();

    const std::string text = read_file(dir.file("stderr"));
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("dropped the signal kes_config.", at)) != std::string::npos;
         at++)
        lines++;
    EXPECT_EQ(lines, 2u) << text; // one per forger
    EXPECT_NE(text.find("not the configuration server"), std::string::npos) << text;
    kes_config_change_deregister("kescfg.", on_change, nullptr);
}

} // namespace
