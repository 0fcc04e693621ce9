// Shared pieces of the server's unit tests: the server started once per
// test program on the private bus, with the fake database installed.
#ifndef KES_SERVER_FIXTURES_H
#define KES_SERVER_FIXTURES_H

#include "cbus.h"
#include "fake_database.h"
#include "test_support.h"

#include <string>

namespace serverfix
{

// The fake database of the tests (tests/support/fake_database.h).
using testsupport::FakeDatabase;

// Starts the server on the test program's loop and private bus on first use,
// with a fake database installed through the seam; returns that database.
ConfigDatabase *server_started();
// A second connection on the same loop, for sending and receiving signals.
cbus_conn_t *client_conn();

// A write payload: header and value bytes.
std::string write_payload(int32_t type, const std::string &value);
using testsupport::int_bytes;

} // namespace serverfix

#endif
