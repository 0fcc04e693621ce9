// The per-sender queues of the messages kescfg has taken off the bus.
#include "config_serve_queue.h"

#include <iterator>
#include <utility>

namespace kescfg
{

// Ownership of ctx moves along; the source keeps null, so that only one of the two destructors
// releases it.
QueuedMessage::QueuedMessage(QueuedMessage &&other) noexcept
    : request(other.request), subject(std::move(other.subject)), payload(std::move(other.payload)),
      write_name(std::move(other.write_name)), ctx(other.ctx)
{
    other.ctx = nullptr;
}

QueuedMessage &QueuedMessage::operator=(QueuedMessage &&other) noexcept
{
    // Without this test a self-move would release the ctx it goes on holding.
    if (this != &other) {
        cbus_free_sender_ctx(ctx);
        request = other.request;
        subject = std::move(other.subject);
        payload = std::move(other.payload);
        write_name = std::move(other.write_name);
        ctx = other.ctx;
        other.ctx = nullptr;
    }
    return *this;
}

QueuedMessage::~QueuedMessage()
{
    cbus_free_sender_ctx(ctx);
}

// Supersedes first, then tests the bound, then appends. Afterwards a sender that is not held has
// exactly one place in turn_, however many messages it has waiting.
ServeQueue::Added ServeQueue::add(const std::string &sender, QueuedMessage &&msg,
                                  const SenderId &id)
{
    auto found = senders_.find(sender);
    if (found == senders_.end()) {
        found = senders_.emplace(sender, Sender()).first;
        found->second.id = id;
    }
    Sender &s = found->second;
    bool superseded = false;
    if (!msg.write_name.empty()) {
        // Among the sender's trailing single writes only: anything else
        // between two writes of a name could see or change it.
        auto found = s.trailing.find(msg.write_name);
        // Writes a=1, b=2, a=3 leave b=2, a=3: the new value goes to the end, not into the old
        // place.
        if (found != s.trailing.end()) {
            s.bytes -= found->second->bytes();
            s.messages.erase(found->second);
            s.trailing.erase(found);
            waiting_--;
            superseded = true;
        }
    }
    bool fits = s.messages.size() < CONFIG_SERVER_QUEUE_MSGS_MAX &&
                s.bytes + msg.bytes() <= CONFIG_SERVER_QUEUE_BYTES_MAX;
    if (!fits && !s.messages.empty()) {
        // Cannot happen after a supersede: the new write takes the old
        // one's place, and a longer value may not fit only by bytes.
        return ++s.dropped == 1 ? Added::first_drop : Added::dropped;
    }
    // Superseding a sender's only message also empties its list, but its place in turn_ remains;
    // the superseded test below prevents a second one.
    bool was_idle = s.messages.empty();
    // Size and write_name are read before the move, which may empty msg's strings.
    s.bytes += msg.bytes();
    bool write = !msg.write_name.empty();
    s.messages.push_back(std::move(msg));
    // List iterators stay valid while other messages come and go, so trailing can keep them. After
    // a=1, delete, a=2 both writes stay, because the delete cleared trailing.
    if (write)
        s.trailing[s.messages.back().write_name] = std::prev(s.messages.end());
    else
        s.trailing.clear();
    waiting_++;
    bool held = s.id.state == SenderId::State::pending;
    if (was_idle && !superseded && !held) turn_.push_back(sender);
    return superseded ? Added::superseded : Added::queued;
}

// The new id must not be pending again, or another release would give the sender a second turn.
bool ServeQueue::release(const std::string &sender, const SenderId &id)
{
    auto it = senders_.find(sender);
    if (it == senders_.end() || it->second.id.state != SenderId::State::pending) return false;
    it->second.id = id;
    if (!it->second.messages.empty()) turn_.push_back(sender);
    return true;
}

size_t ServeQueue::drop(const std::string &sender)
{
    auto it = senders_.find(sender);
    if (it == senders_.end()) return 0;
    size_t n = it->second.messages.size();
    waiting_ -= n;
    senders_.erase(it);
    // A sender has at most one place, and a held one has none, so the search ends at the first
    // match.
    for (auto t = turn_.begin(); t != turn_.end(); ++t) {
        if (*t == sender) {
            turn_.erase(t);
            break;
        }
    }
    return n;
}

// Stores nothing, but a refusal raises the drop count, so a message refused here must not go to
// add as well.
ServeQueue::Added ServeQueue::refuse_early(const std::string &sender, size_t bytes,
                                           bool may_replace)
{
    auto it = senders_.find(sender);
    if (it == senders_.end() || may_replace) return Added::queued;
    Sender &s = it->second;
    bool fits = s.messages.size() < CONFIG_SERVER_QUEUE_MSGS_MAX &&
                s.bytes + bytes <= CONFIG_SERVER_QUEUE_BYTES_MAX;
    if (fits || s.messages.empty()) return Added::queued;
    return ++s.dropped == 1 ? Added::first_drop : Added::dropped;
}

bool ServeQueue::take(QueuedMessage *out, std::string *sender, uint64_t *dropped, SenderId *id)
{
    *dropped = 0;
    if (turn_.empty()) return false;
    std::string name = std::move(turn_.front());
    turn_.pop_front();
    auto it = senders_.find(name);
    // The lookup cannot fail: drop and clear remove a sender from both containers, and a sender in
    // turn_ has a message waiting.
    Sender &s = it->second;
    // A trailing entry for the front message must go before the pop, or a later write would erase
    // through a dead iterator. With a=1, delete, a=2 waiting, the entry points at a=2 and stays.
    if (!s.messages.front().write_name.empty()) {
        auto found = s.trailing.find(s.messages.front().write_name);
        if (found != s.trailing.end() && found->second == s.messages.begin())
            s.trailing.erase(found);
    }
    *out = std::move(s.messages.front());
    s.messages.pop_front();
    s.bytes -= out->bytes();
    waiting_--;
    if (id) *id = s.id;
    // Removing the emptied sender also ends its id and drop count; its next message begins afresh.
    if (s.messages.empty()) {
        *dropped = s.dropped;
        senders_.erase(it);
    } else {
        // Back to the end of the line: A with three messages and B with one are served A, B, A, A.
        turn_.push_back(name);
    }
    *sender = std::move(name);
    return true;
}

size_t ServeQueue::waiting(const std::string &sender) const
{
    auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.messages.size();
}

// Held senders' messages go too, and destroying the messages releases their ctx.
size_t ServeQueue::clear()
{
    size_t n = waiting_;
    senders_.clear();
    turn_.clear();
    waiting_ = 0;
    return n;
}

} // namespace kescfg
