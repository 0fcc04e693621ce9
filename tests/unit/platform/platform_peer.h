// The command line of the platform tests' second bus program: a
// scripted_peer (tests/support/scripted_peer.cpp) that answers a request by
// the last word of its subject, so a test picks the behaviour by the
// subject it asks for.
#ifndef PLATFORM_PEER_H
#define PLATFORM_PEER_H

#include "test_support.h"

#include <string>
#include <vector>

// name joins the bus; lines run first (provide, filter, later-ms, ask ...).
// Requests then get: *.echo the payload back, *.later a signal
// "notice.<subject>" and "later:<subject>" from a timer, *.hold no answer
// and a saved sender, *.silent no answer at all, *.exit the end of the
// peer, *.twice "one" and a refused second reply, anything else
// "<name>:<subject>".
inline std::vector<std::string> platform_peer(const std::string &name,
                                              const std::vector<std::string> &lines)
{
    std::vector<std::string> argv{testsupport::bin("scripted_peer"), name};
    argv.insert(argv.end(), lines.begin(), lines.end());
    for (const char *rule :
         {"on *.echo echo", "on *.later later", "on *.hold hold", "on *.silent silent",
          "on *.exit exit", "on *.twice twice", "on * name"})
        argv.push_back(rule);
    return argv;
}

#endif
