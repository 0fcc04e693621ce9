// An in-process stand-in of the platform bus for the fuzz targets: it keeps
// what the code under test sends (signals, replies) and answers its requests
// from a function the target sets, so that every answer comes from the fuzz
// input. Only the fuzz targets link it, in place of the real bus.
#ifndef KES_FUZZ_FAKE_BUS_H
#define KES_FUZZ_FAKE_BUS_H

#include "cbus.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakebus
{

struct Message {
    std::string subject;
    std::vector<uint8_t> payload;
};

// Answers one request: returns the reply length and fills reply, or returns
// a negative bus failure value.
using ReplyFn = std::function<int(const Message &request, std::vector<uint8_t> *reply)>;

// The connection handed to the code under test.
cbus_conn_t *conn();
void set_reply_source(ReplyFn fn);
// Signals and replies sent since the last reset, in order.
const std::vector<Message> &signals();
const std::vector<std::vector<uint8_t>> &replies();
// Requests answered since the last reset.
const std::vector<Message> &requests();
void reset();

// Brings a reply taken from the input into the reply layout of its
// operation's row (config_proto.h: a fixed size, a header whose last word
// counts the value bytes after it, a header and some records or nothing),
// so that a fuzzer reaches past the client library's length checks. Returns
// the reply length.
int shape_config_reply(const Message &request, std::vector<uint8_t> *reply);

} // namespace fakebus

#endif
