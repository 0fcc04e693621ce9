// A bus program for the platform tests: joins the bus under a name, provides
// the prefixes and installs the filters given on the command line, prints
// "READY" and then serves. What it does with a request depends on the last
// '.'-separated word of the subject:
//   echo    replies with the payload unchanged
//   later   sends the signal "notice.<subject>", saves the sender and
//           replies "later:<subject>" from a timer
//   hold    saves the sender and never replies
//   silent  neither replies nor saves the sender
//   exit    ends the process without a reply
//   twice   replies "one", then tries a second reply (refused)
//   other   replies "<name>:<subject>"
// Every signal that arrives is printed as "SIGNAL <subject> <length>".
// With --ask SUBJECT it also sends that request once it is ready and prints
// "ANSWER <result> <reply text>".
//   cbus_peer NAME [--provide PREFIX]... [--filter PREFIX]... [--later-ms N]
//             [--ask SUBJECT]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cbus.h"
#include "fdloop.h"
#include "vell.h"

namespace
{

std::string g_name;
_fdloop_t *g_loop;
cbus_conn_t *g_conn;
int g_later_ms = 50;

struct Later {
    cbus_sender_ctx_t *ctx;
    std::string text;
};
std::vector<Later> g_later;
std::vector<cbus_sender_ctx_t *> g_held;

std::string last_word(const char *subject)
{
    const char *dot = strrchr(subject, '.');
    return dot ? dot + 1 : subject;
}

int later_timer(void *)
{
    for (auto &l : g_later) {
        cbus_copy_sender_ctx(g_conn, l.ctx);
        int r = cbus_send_reply(g_conn, l.text.data(), (unsigned)l.text.size());
        vell_printf("LATER-REPLY %d\n", r);
        cbus_free_sender_ctx(l.ctx);
    }
    g_later.clear();
    return 0;
}

int on_request(void *conn, const char *subject, const void *payload, unsigned length)
{
    cbus_conn_t *c = static_cast<cbus_conn_t *>(conn);
    std::string w = last_word(subject);
    vell_printf("REQUEST %s %u\n", subject, length);
    if (w == "echo") {
        cbus_send_reply(c, payload, length);
    } else if (w == "later") {
        std::string notice = std::string("notice.") + subject;
        cbus_send_signal(c, notice.c_str(), nullptr, 0);
        g_later.push_back(Later{cbus_store_sender_ctx(c), std::string("later:") + subject});
        fdloop_timer_add(g_loop, g_later_ms, later_timer, nullptr);
    } else if (w == "hold") {
        g_held.push_back(cbus_store_sender_ctx(c));
    } else if (w == "silent") {
    } else if (w == "exit") {
        _exit(0);
    } else if (w == "twice") {
        cbus_send_reply(c, "one", 3);
        vell_printf("SECOND-REPLY %d\n", cbus_send_reply(c, "two", 3));
    } else {
        std::string text = g_name + ":" + subject;
        cbus_send_reply(c, text.data(), (unsigned)text.size());
    }
    return 0;
}

int on_signal(void *, const char *subject, const void *, unsigned length)
{
    vell_printf("SIGNAL %s %u\n", subject, length);
    return 0;
}

int on_other(void *, const char *, const void *, unsigned)
{
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cbus_peer NAME [--provide P]... [--filter P]... [--later-ms N]\n");
        return 2;
    }
    vell_set_default_sig_handlers();
    g_name = argv[1];
    g_loop = fdloop_init();
    g_conn = g_loop ? cbus_conn_create(g_loop, argv[1]) : nullptr;
    if (!g_conn) vell_panic("Could not connect to cbus server\n");
    cbus_conn_set_rx_cb(g_conn, on_signal, on_request, on_other);
    int status = 0;
    std::string ask;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--provide") {
            int r = cbus_provide(g_conn, argv[i + 1]);
            vell_printf("PROVIDE %s %d\n", argv[i + 1], r);
            if (r < 0) status = 1;
        } else if (opt == "--filter") {
            cbus_filter(g_conn, argv[i + 1]);
        } else if (opt == "--ask") {
            ask = argv[i + 1];
        } else if (opt == "--later-ms") {
            g_later_ms = atoi(argv[i + 1]);
        }
    }
    if (status) return status;
    vell_printf("READY\n");
    if (!ask.empty()) {
        void *reply = nullptr;
        int n = cbus_get_reply(g_conn, cbus_send_request(g_conn, ask.c_str(), nullptr, 0), &reply);
        vell_printf("ANSWER %d %.*s\n", n, n > 0 ? n : 0, n > 0 ? (const char *)reply : "");
        free(reply);
    }
    return fdloop_loop(g_loop) < 0 ? 1 : 0;
}
