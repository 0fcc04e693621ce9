// A subscriber of the client library for the tests: registers for the
// changes of the pattern given as its argument and prints one line per
// changed item, "<name> <type> <value>", the value's bytes outside printable
// ASCII (and '%') as %XX, and "end of batch" after the items of each change
// signal; flushed at once.
#include "cbus.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <cstdio>

namespace
{

void print_change(uint32_t count, kes_config_item_t *items, void *)
{
    for (uint32_t i = 0; i < count; ++i) {
        std::printf("%s %d ", items[i].name, static_cast<int>(items[i].type & 0xff));
        const unsigned char *v = static_cast<const unsigned char *>(items[i].value);
        for (uint32_t k = 0; v && k < items[i].length; ++k) {
            if (v[k] < 0x20 || v[k] >= 0x7f || v[k] == '%')
                std::printf("%%%02X", v[k]);
            else
                std::putchar(v[k]);
        }
        std::putchar('\n');
    }
    std::printf("end of batch\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: change_watcher PATTERN\n");
        return 2;
    }
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "change_watcher") : nullptr;
    if (!conn || kes_config_init_cbus(conn, nullptr) != 0) {
        std::fprintf(stderr, "change_watcher: no bus\n");
        return 1;
    }
    kes_config_change_register(argv[1], print_change, nullptr);
    std::printf("subscribed\n");
    std::fflush(stdout);
    return fdloop_loop(loop) == 0 ? 0 : 1;
}
