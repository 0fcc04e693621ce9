// Busy mode: signals about names of the main configuration service are held
// and carried out later, in order; the queue is bounded; a replay ends. The
// signals travel over the private bus from a second connection, so the
// senders that the queue saves and restores are real ones.
#include "server_fixtures.h"
#include "stderr_capture.h"

#include "config_proto.h"
#include "config_server.h"
#include "config_vbuf.h"
#include "loop_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

using serverfix::FakeDatabase;

std::string writev_payload(const std::vector<std::pair<std::string, std::string>> &items)
{
    char *buf = nullptr;
    unsigned len = 0;
    for (const auto &item : items)
        len = kes_config_vbuf_add(&buf, len, nullptr, KES_CONFIG_TYPE_STRING, item.first.c_str(),
                                  item.second.data(), static_cast<unsigned>(item.second.size()), 0);
    std::string out(buf ? buf : "", len);
    std::free(buf);
    return out;
}

class BusyQueue : public testing::Test
{
  protected:
    void SetUp() override
    {
        serverfix::server_started();
        client_ = serverfix::client_conn();
        saved_ = config_server_database();
    }
    void TearDown() override
    {
        config_server_set_busy(0);
        config_server_use_database(saved_);
    }

    void use(FakeDatabase &db) { config_server_use_database(&db); }

    void send_write(const std::string &name, const std::string &value)
    {
        std::string subject = std::string(KES_CONFIG_PREFIX) + "write." + name;
        std::string payload = serverfix::write_payload(KES_CONFIG_TYPE_STRING, value);
        ASSERT_EQ(cbus_send_signal(client_, subject.c_str(), payload.data(),
                                   static_cast<unsigned>(payload.size())),
                  0);
    }
    void send_writev(const std::vector<std::pair<std::string, std::string>> &items)
    {
        std::string payload = writev_payload(items);
        ASSERT_EQ(cbus_send_signal(client_, "kes_config.writev", payload.data(),
                                   static_cast<unsigned>(payload.size())),
                  0);
    }

    static std::vector<std::string> written(const FakeDatabase &db)
    {
        std::vector<std::string> out;
        for (const auto &c : db.calls)
            if (c.op == "write") out.push_back((c.hasPath ? c.path : "<none>") + "=" + c.value);
        return out;
    }

    cbus_conn_t *client_ = nullptr;
    ConfigDatabase *saved_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(BusyQueue, HoldsOnlyNamesOfTheMainConfigurationService)
{
    FakeDatabase cfg("cfg");
    use(cfg);
    config_server_set_busy(1);
    send_write("cfg.a", "1");
    // "cfg" alone does not begin with "cfg.": carried out at once.
    send_write("cfg", "2");
    ASSERT_TRUE(harness::pump_until([&] { return cfg.calls.size() == 1; }));
    harness::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(written(cfg), (Strings{"<none>=2"}));
    config_server_set_busy(0);
    EXPECT_EQ(written(cfg), (Strings{"<none>=2", "a=1"}));
}

TEST_F(BusyQueue, DeletesAndSyncsAreHeldInArrivalOrderWithWrites)
{
    FakeDatabase cfg("cfg");
    use(cfg);
    config_server_set_busy(1);
    ASSERT_EQ(cbus_send_signal(client_, "kes_config.delm.cfg.a*", nullptr, 0), 0);
    send_write("cfg.b", "1");
    ASSERT_EQ(cbus_send_signal(client_, "kes_config.sync.cfg.c", nullptr, 0), 0);
    // Not held: the name does not begin with "cfg.".
    ASSERT_EQ(cbus_send_signal(client_, "kes_config.sync.cfg", nullptr, 0), 0);
    ASSERT_TRUE(harness::pump_until([&] { return cfg.calls.size() == 1; }));
    harness::pump_for(std::chrono::milliseconds(50));
    ASSERT_EQ(cfg.calls.size(), 1u);
    EXPECT_EQ(cfg.calls[0].op, "sync");

    config_server_set_busy(0);
    ASSERT_EQ(cfg.calls.size(), 4u);
    EXPECT_EQ(cfg.calls[1].op, "delm");
    EXPECT_EQ(cfg.calls[1].path, "a*");
    EXPECT_EQ(cfg.calls[2].op, "write");
    EXPECT_EQ(cfg.calls[2].path, "b");
    EXPECT_EQ(cfg.calls[3].op, "sync");
}

TEST_F(BusyQueue, WritevIsHeldForAnyItemBeginningWithCfg)
{
    // The name check of a single write wants "cfg."; the item check of a
    // writev only "cfg", so "cfgx.y" is held in one and not the other.
    FakeDatabase cfgx("cfgx");
    use(cfgx);
    config_server_set_busy(1);
    send_writev({{"cfgx.y", "5"}});
    send_write("cfgx.z", "6");
    ASSERT_TRUE(harness::pump_until([&] { return cfgx.calls.size() == 1; }));
    EXPECT_EQ(written(cfgx), (Strings{"z=6"}));
    config_server_set_busy(0);
    EXPECT_EQ(written(cfgx), (Strings{"z=6", "y=5"}));
}

TEST_F(BusyQueue, OtherNamesAreCarriedOutWhileBusy)
{
    FakeDatabase kescfg("kescfg");
    use(kescfg);
    config_server_set_busy(1);
    send_write("kescfg.a", "1");
    send_writev({{"kescfg.b", "2"}, {"kescfg.c", "3"}});
    ASSERT_TRUE(harness::pump_until([&] { return kescfg.calls.size() == 3; }));
    EXPECT_EQ(written(kescfg), (Strings{"a=1", "b=2", "c=3"}));
}

TEST_F(BusyQueue, EleventhIsDiscardedAndTheTenReplayInOrder)
{
    FakeDatabase cfg("cfg");
    use(cfg);
    testsupport::StderrToFile log;
    config_server_set_busy(1);
    config_server_set_busy(1); // a second set holds nothing twice
    // Each to a name of its own: the server's intake would let a later
    // write of a name replace an earlier one before busy mode sees it.
    for (int i = 1; i <= 11; ++i)
        send_write("cfg.n" + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(harness::pump_until([&] {
        return log.text().find(
                   "Config request queue full, discarding kes_config.write.cfg.n11\n") !=
               std::string::npos;
    }));
    EXPECT_TRUE(cfg.calls.empty());

    config_server_set_busy(0);
    Strings expected;
    for (int i = 1; i <= 10; ++i)
        expected.push_back("n" + std::to_string(i) + "=" + std::to_string(i));
    EXPECT_EQ(written(cfg), expected);

    // Left empty: leaving busy mode again replays nothing, and the next
    // busy period has all ten places.
    config_server_set_busy(0);
    EXPECT_EQ(written(cfg).size(), 10u);
    config_server_set_busy(1);
    for (int i = 1; i <= 10; ++i)
        send_write("cfg.m" + std::to_string(i), std::to_string(i));
    harness::pump_for(std::chrono::milliseconds(100));
    config_server_set_busy(0);
    EXPECT_EQ(written(cfg).size(), 20u);
    EXPECT_EQ(written(cfg).back(), "m10=10");
}

TEST_F(BusyQueue, ReplayThatEntersBusyModeAgainEnds)
{
    FakeDatabase cfg("cfg");
    cfg.onWrite = [](const FakeDatabase::Call &c) {
        if (c.value == "3") config_server_set_busy(1);
    };
    use(cfg);
    config_server_set_busy(1);
    for (int i = 1; i <= 5; ++i)
        send_write("cfg.n" + std::to_string(i), std::to_string(i));
    send_write("cfg", "marker");
    ASSERT_TRUE(harness::pump_until([&] { return cfg.calls.size() == 1; }));

    // The replay stops once busy mode is back; the rest stays queued.
    config_server_set_busy(0);
    EXPECT_EQ(written(cfg), (Strings{"<none>=marker", "n1=1", "n2=2", "n3=3"}));
    config_server_set_busy(0);
    EXPECT_EQ(written(cfg), (Strings{"<none>=marker", "n1=1", "n2=2", "n3=3", "n4=4", "n5=5"}));
}

TEST_F(BusyQueue, NotBusyEverythingIsCarriedOutAtOnce)
{
    FakeDatabase cfg("cfg");
    use(cfg);
    config_server_set_busy(0);
    send_write("cfg.a", "1");
    send_writev({{"cfg.b", "2"}});
    ASSERT_TRUE(harness::pump_until([&] { return cfg.calls.size() == 2; }));
    EXPECT_EQ(written(cfg), (Strings{"a=1", "b=2"}));
}

} // namespace
