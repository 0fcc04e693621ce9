// The messages kescfg has taken off the bus and not yet carried out: one
// queue per sender (its unique bus name), served round-robin, so that a
// sender that floods the server makes only its own messages wait. Each
// sender's messages keep their order. A message with a write_name (the
// intake gives one to a write of a string or integer value) replaces a
// waiting one of the same sender and write_name when only such writes lie
// between them (no request, no multi-write, delete, sync or other write that
// could see or change the name in between); the value the earlier write
// carried is never sent to the settings service then. A sender holds
// at most CONFIG_SERVER_QUEUE_MSGS_MAX messages and
// CONFIG_SERVER_QUEUE_BYTES_MAX bytes (one message larger than that is taken
// into an empty queue); its further messages are refused and counted (the
// server answers a refused request at once as busy and drops a refused
// signal). A sender whose credentials the bus daemon has not told yet is
// held: its messages wait in its queue, out of turn, until it is released
// with what was learnt (or dropped whole when it left the bus before that).
// Used on the loop thread only.
#ifndef KES_CONFIG_SERVE_QUEUE_H
#define KES_CONFIG_SERVE_QUEUE_H

#include "cbus.h"
#include "config_proto.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

/* Messages one sender may have waiting at the server: far above the client
 * library's window (KES_CONFIG_SENDER_MSGS_MAX), so that only a client that
 * never waits for an answer reaches it. */
#define CONFIG_SERVER_QUEUE_MSGS_MAX 4096u
/* Subject and payload bytes one sender may have waiting at the server: far
 * above the library's window in bytes, and twice the largest multi-write the
 * library sends (KES_CONFIG_MESSAGE_MAX). */
#define CONFIG_SERVER_QUEUE_BYTES_MAX (8u * 1024u * 1024u)
static_assert(CONFIG_SERVER_QUEUE_MSGS_MAX >= 16 * KES_CONFIG_SENDER_MSGS_MAX &&
                  CONFIG_SERVER_QUEUE_BYTES_MAX >= 16 * KES_CONFIG_SENDER_BYTES_MAX &&
                  CONFIG_SERVER_QUEUE_BYTES_MAX >= 2 * KES_CONFIG_MESSAGE_MAX,
              "a well-behaved client stays far below the server's bound for one sender");

namespace kescfg
{

// One message taken off the bus. ctx (owned, may be null) keeps the message
// answerable and its sender known until it is carried out.
struct QueuedMessage {
    bool request = false;
    std::string subject;
    std::string payload;
    // The name of a well-formed single write; empty for every other message.
    std::string write_name;
    cbus_sender_ctx_t *ctx = nullptr;

    QueuedMessage() = default;
    QueuedMessage(QueuedMessage &&other) noexcept;
    QueuedMessage &operator=(QueuedMessage &&other) noexcept;
    QueuedMessage(const QueuedMessage &) = delete;
    QueuedMessage &operator=(const QueuedMessage &) = delete;
    ~QueuedMessage(); // releases ctx
    size_t bytes() const { return subject.size() + payload.size(); }
};

// Who a sender is, as far as the server knows when its messages are carried
// out: kept with its queue, so that a sender that has left the bus since is
// still judged on what was learnt while it was there.
struct SenderId {
    enum class State {
        unasked, // no rules were in force when its queue began
        pending, // the daemon has been asked
        known,   // who holds the credentials
        failed,  // the daemon could not tell (error says why)
    };
    State state = State::unasked;
    int error = 0;
    cbus_sender_t who{};
};

class ServeQueue
{
  public:
    // queued; superseded: an earlier write of the sender to the same name
    // was removed and this one queued at the end; dropped: the sender's
    // bound was reached (first_drop: the first since its queue was last
    // empty).
    enum class Added { queued, superseded, dropped, first_drop };
    // Takes msg into sender's queue, or drops it at the sender's bound. A
    // sender without waiting messages begins a queue with id (held out of
    // turn while id is pending); a waiting sender keeps its own.
    Added add(const std::string &sender, QueuedMessage &&msg, const SenderId &id = SenderId());
    // Ends the hold of a pending sender with what was learnt; its messages
    // take their turns. False when sender is not held.
    bool release(const std::string &sender, const SenderId &id);
    // Removes every waiting message of sender; returns how many.
    size_t drop(const std::string &sender);
    // The bound checked before a message of bytes is made, so that a
    // flood past it costs no copy: dropped or first_drop (counted as add
    // counts it) when add would drop it, queued when add may take it. A
    // write that may replace a waiting one is never refused here.
    Added refuse_early(const std::string &sender, size_t bytes, bool may_replace);
    // Moves the next message in round-robin order to *out, its sender to
    // *sender and the sender's id to *id (when not null); false when none
    // may be carried out (none waits, or only held senders). When that
    // empties the sender's queue after drops, *dropped gets their count
    // (else 0).
    bool take(QueuedMessage *out, std::string *sender, uint64_t *dropped, SenderId *id = nullptr);
    bool empty() const { return waiting_ == 0; }
    // Whether a message may be carried out now (some sender is not held).
    bool ready() const { return !turn_.empty(); }
    size_t waiting() const { return waiting_; }
    // Messages waiting from sender.
    size_t waiting(const std::string &sender) const;
    // Drops every waiting message; returns how many there were.
    size_t clear();

  private:
    struct Sender {
        std::list<QueuedMessage> messages;
        // The writes at the end of messages with nothing but such writes
        // after them, by name: a later write of a name finds the one it
        // replaces at once, however long the queue.
        std::unordered_map<std::string, std::list<QueuedMessage>::iterator> trailing;
        size_t bytes = 0;
        uint64_t dropped = 0;
        SenderId id;
    };
    std::map<std::string, Sender> senders_;
    std::deque<std::string> turn_; // senders with waiting messages, next first
    size_t waiting_ = 0;
};

} // namespace kescfg

#endif
