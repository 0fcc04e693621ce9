// The per-sender queues of kescfg's intake: turns among senders, order within
// a sender, which writes a later write replaces, and the bound of a sender.
#include "config_serve_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using kescfg::QueuedMessage;
using kescfg::ServeQueue;
using Added = ServeQueue::Added;

// A message as the intake makes it: a write of a value carries its name.
QueuedMessage message(const std::string &subject, const std::string &payload = "")
{
    QueuedMessage m;
    m.subject = subject;
    m.payload = payload;
    const std::string write = "kes_config.write.";
    if (subject.compare(0, write.size(), write) == 0) m.write_name = subject.substr(write.size());
    m.request = subject.find(".read") != std::string::npos;
    return m;
}

// "sender:subject payload" of every message, in the order they are served.
std::vector<std::string> drain(ServeQueue &q)
{
    std::vector<std::string> out;
    QueuedMessage m;
    std::string sender;
    uint64_t dropped = 0;
    while (q.take(&m, &sender, &dropped))
        out.push_back(sender + ":" + m.subject + (m.payload.empty() ? "" : " " + m.payload));
    return out;
}

TEST(ServeQueue, SendersTakeTurnsAndEachKeepsItsOrder)
{
    ServeQueue q;
    for (int i = 1; i <= 3; ++i)
        q.add("flood", message("kes_config.sync.n" + std::to_string(i)));
    q.add("other", message("kes_config.read.a"));
    q.add("other", message("kes_config.sync.b"));
    q.add("third", message("kes_config.read.c"));
    EXPECT_EQ(q.waiting(), 6u);
    EXPECT_EQ(drain(q), (std::vector<std::string>{
                            "flood:kes_config.sync.n1",
                            "other:kes_config.read.a",
                            "third:kes_config.read.c",
                            "flood:kes_config.sync.n2",
                            "other:kes_config.sync.b",
                            "flood:kes_config.sync.n3",
                        }));
    EXPECT_TRUE(q.empty());
}

// Which queued write a later write of the same sender and name replaces:
// only one among the sender's trailing writes; anything else in between
// keeps both, and so do other senders and other names.
TEST(ServeQueue, ALaterWriteReplacesOnlyAWriteWithNothingButWritesBetween)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> sent; // sender, subject
        std::vector<std::string> served;
    };
    const std::string w = "kes_config.write.kescfg.";
    const std::vector<Case> cases = {
        {"same name", {{"s", w + "a"}, {"s", w + "a"}}, {"s:" + w + "a 2"}},
        {"other names between",
         {{"s", w + "a"}, {"s", w + "b"}, {"s", w + "a"}},
         {"s:" + w + "b 2", "s:" + w + "a 3"}},
        {"a read between",
         {{"s", w + "a"}, {"s", "kes_config.read.kescfg.a"}, {"s", w + "a"}},
         {"s:" + w + "a 1", "s:kes_config.read.kescfg.a 2", "s:" + w + "a 3"}},
        {"a pattern delete between",
         {{"s", w + "a"}, {"s", "kes_config.delm.kescfg.*"}, {"s", w + "a"}},
         {"s:" + w + "a 1", "s:kes_config.delm.kescfg.* 2", "s:" + w + "a 3"}},
        {"another sender", {{"s", w + "a"}, {"t", w + "a"}}, {"s:" + w + "a 1", "t:" + w + "a 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServeQueue q;
        int n = 0;
        for (const auto &m : c.sent)
            q.add(m.first, message(m.second, std::to_string(++n)));
        EXPECT_EQ(drain(q), c.served);
    }
}

TEST(ServeQueue, ASenderPastItsBoundIsDroppedAndCountedAlone)
{
    ServeQueue q;
    for (unsigned i = 0; i < CONFIG_SERVER_QUEUE_MSGS_MAX; ++i)
        ASSERT_EQ(q.add("flood", message("kes_config.sync.n" + std::to_string(i))), Added::queued);
    // The intake asks before it copies a message; asking counts the drop.
    EXPECT_EQ(q.refuse_early("flood", 20, false), Added::first_drop);
    EXPECT_EQ(q.add("flood", message("kes_config.sync.y")), Added::dropped);
    // A write that may replace a waiting one is left to add.
    EXPECT_EQ(q.refuse_early("flood", 20, true), Added::queued);
    EXPECT_EQ(q.refuse_early("other", 20, false), Added::queued);
    // Another sender is not held to the flood's bound.
    EXPECT_EQ(q.add("other", message("kes_config.sync.z")), Added::queued);
    EXPECT_EQ(q.waiting("flood"), CONFIG_SERVER_QUEUE_MSGS_MAX);

    // The count of the drops comes with the message that empties the queue.
    QueuedMessage m;
    std::string sender;
    uint64_t dropped = 0, reported = 0;
    while (q.take(&m, &sender, &dropped))
        if (sender == "flood") reported += dropped;
    EXPECT_EQ(reported, 2u);
    // Empty again: the next message is taken and a new drop is a first.
    EXPECT_EQ(q.add("flood", message("kes_config.sync.n")), Added::queued);
}

TEST(ServeQueue, BytesAreBoundedButOneLargeMessageFitsAnEmptyQueue)
{
    ServeQueue q;
    const std::string large(CONFIG_SERVER_QUEUE_BYTES_MAX + 1, 'x');
    EXPECT_EQ(q.add("s", message("kes_config.writev", large)), Added::queued);
    EXPECT_EQ(q.add("s", message("kes_config.sync.a")), Added::first_drop);
    drain(q);
    const std::string half(CONFIG_SERVER_QUEUE_BYTES_MAX / 2, 'x');
    EXPECT_EQ(q.add("s", message("kes_config.writev", half)), Added::queued);
    EXPECT_EQ(q.add("s", message("kes_config.writev", half)), Added::first_drop);
    EXPECT_EQ(q.waiting("s"), 1u);
}

// A sender whose credentials are not known yet waits out of turn, its
// messages kept in order; the others are served meanwhile. Released, it is
// served with what was learnt; one that left before is dropped whole.
TEST(ServeQueue, ASenderNotYetKnownWaitsOutOfTurn)
{
    using kescfg::SenderId;
    ServeQueue q;
    SenderId pending;
    pending.state = SenderId::State::pending;
    q.add("new", message("kes_config.sync.a"), pending);
    q.add("new", message("kes_config.sync.b"));
    q.add("gone", message("kes_config.sync.x"), pending);
    q.add("old", message("kes_config.sync.c"));
    EXPECT_FALSE(q.release("old", SenderId())); // never held
    EXPECT_EQ(drain(q), (std::vector<std::string>{"old:kes_config.sync.c"}));
    EXPECT_FALSE(q.ready());
    EXPECT_EQ(q.waiting(), 3u);

    SenderId known;
    known.state = SenderId::State::known;
    known.who.uid = 65534;
    ASSERT_TRUE(q.release("new", known));
    EXPECT_FALSE(q.release("new", known)); // released once
    QueuedMessage m;
    std::string sender;
    uint64_t dropped = 0;
    SenderId id;
    ASSERT_TRUE(q.take(&m, &sender, &dropped, &id));
    EXPECT_EQ(sender + ":" + m.subject, "new:kes_config.sync.a");
    EXPECT_EQ(id.state, SenderId::State::known);
    EXPECT_EQ(id.who.uid, 65534u);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"new:kes_config.sync.b"}));

    EXPECT_EQ(q.drop("gone"), 1u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.drop("gone"), 0u);
}

} // namespace
