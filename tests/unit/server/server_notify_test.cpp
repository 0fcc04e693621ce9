// The change-notification sink and the validation-request sender, seen by a
// second connection on the private bus.
#include "server_fixtures.h"

#include "config_proto.h"
#include "config_server.h"
#include "config_vbuf.h"
#include "loop_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Calls the server's change and validation senders directly and checks what reaches a second
// connection on the same loop. The suite setup starts the server and hooks on_signal to that
// connection, which appends every signal to the shared received vector. A test sends, pumps the
// loop until the expected count is in, then compares subjects and payloads; a change payload is
// first decoded into Items by collect_item. The vector is emptied before each test.
struct Received {
    std::string subject;
    std::string payload;
};
std::vector<Received> received;

int on_signal(void *, const char *subject, const void *payload, unsigned len)
{
    // Subject and payload are copied, since the test looks at them after the callback has
    // returned. A null payload is swapped for an empty literal so that std::string is not built
    // from a null pointer.
    received.push_back(
        Received{subject, std::string(static_cast<const char *>(payload ? payload : ""), len)});
    return 0;
}

struct Item {
    unsigned type;
    std::string name;
    std::string value;
    int status;
};

// ctx is the vector the test handed to the parser. The value is copied by length, so a zero byte
// in it is kept.
int collect_item(void *ctx, unsigned type, const char *name, const void *value, unsigned len,
                 int status)
{
    static_cast<std::vector<Item> *>(ctx)->push_back(
        Item{type, name, std::string(static_cast<const char *>(value), len), status});
    return 0;
}

class Notify : public testing::Test
{
  protected:
    // Runs once for the suite: the connection lives as long as the program, so callback and
    // filters need installing only once.
    static void SetUpTestSuite()
    {
        serverfix::server_started();
        cbus_conn_t *c = serverfix::client_conn();
        cbus_conn_set_rx_cb(c, on_signal, nullptr, nullptr);
        cbus_filter(c, KES_CONFIG_CHANGE_PREFIX);
        cbus_filter(c, KES_CONFIG_CLNT_VALIDATE_PREFIX);
    }
    void SetUp() override { received.clear(); }
};

TEST_F(Notify, OneChangeSignalPerBatch)
{
    int32_t seven = 7;
    char text[] = "xy";
    // The first two calls only add to the batch; the third, with a null name, closes it and sends
    // everything as one signal. The size of text is 3, as it includes the terminating zero.
    config_change_cbus_cb("kescfg", 99, KES_CONFIG_TYPE_INT, "a", &seven, sizeof seven);
    config_change_cbus_cb("kescfg", 0, KES_CONFIG_TYPE_STRING, "b.c", text, sizeof text);
    config_change_cbus_cb("kescfg", 0, 0, nullptr, nullptr, 0);
    ASSERT_TRUE(harness::pump_until([] { return received.size() == 1; }));
    EXPECT_EQ(received[0].subject, "kes_config.change.kescfg");

    std::vector<Item> items;
    ASSERT_EQ(kes_config_vbuf_parse(received[0].payload.data(),
                                    static_cast<unsigned>(received[0].payload.size()), collect_item,
                                    &items),
              0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "kescfg.a");
    EXPECT_EQ(items[0].type, static_cast<unsigned>(KES_CONFIG_TYPE_INT));
    EXPECT_EQ(items[0].value, std::string(reinterpret_cast<char *>(&seven), 4));
    EXPECT_EQ(items[0].status, 0);
    // Item names are full names: the database name, a dot and the record path, here "kescfg" and
    // "b.c".
    EXPECT_EQ(items[1].name, "kescfg.b.c");
    EXPECT_EQ(items[1].value, std::string("xy\0", 3));

    // The batch was emptied: a closing call alone sends an empty payload.
    config_change_cbus_cb("kescfg", 0, 0, nullptr, nullptr, 0);
    ASSERT_TRUE(harness::pump_until([] { return received.size() == 2; }));
    EXPECT_EQ(received[1].subject, "kes_config.change.kescfg");
    EXPECT_TRUE(received[1].payload.empty());
}

TEST_F(Notify, ChangeSubjectIsCutAt255Characters)
{
    std::string longName(400, 'd');
    config_change_cbus_cb(longName.c_str(), 0, 0, nullptr, nullptr, 0);
    ASSERT_TRUE(harness::pump_until([] { return received.size() == 1; }));
    // The prefix takes 18 characters, so 237 of the 400 letters are left: 18 + 237 = 255.
    EXPECT_EQ(received[0].subject.size(), 255u);
    EXPECT_EQ(received[0].subject.compare(0, 18, "kes_config.change."), 0);
}

TEST_F(Notify, ValidationRequestGoesOutAsComposed)
{
    char *buf = nullptr;
    unsigned len =
        kes_config_vbuf_add(&buf, 0, nullptr, KES_CONFIG_TYPE_STRING, "kescfg.a", "on", 3, 0);
    // Copied before sending, because buf is freed before the signal arrives and is compared.
    std::string sent(buf, len);
    EXPECT_EQ(config_server_send_validate_req("kes_config.clnt_validate.v1", buf, len), 0);
    // The payload stays the caller's.
    std::free(buf);
    ASSERT_TRUE(harness::pump_until([] { return received.size() == 1; }));
    EXPECT_EQ(received[0].subject, "kes_config.clnt_validate.v1");
    EXPECT_EQ(received[0].payload, sent);
}

} // namespace
