// A minimal program that serves the maintenance shell on its event loop,
// so that the transport is tested without a bus or a settings service.
// Prints the addresses of a buffer with known bytes and of a large readable
// range, then "ready".
#include <stdint.h>
#include <stdio.h>

#include "fdloop.h"
#include "vell.h"

// Known bytes for the memory commands; written by "smb" in tests.
unsigned char shell_host_known[16] = {0x4b, 0x65, 0x73, 0xa5, 0x01, 0x02, 0x03, 0x04,
                                      0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};

// A large readable range for long displays (zero pages until written).
unsigned char shell_host_big[32u << 20];

// The loop lives as long as the process.
_fdloop_t *shell_host_loop = nullptr;

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "kescfg";
    vell_slog_open("shell_host", 0, 8);
    shell_host_loop = fdloop_init();
    _fdloop_t *loop = shell_host_loop;
    if (!loop) {
        fprintf(stderr, "no event loop\n");
        return 1;
    }
    if (fdloop_shell_init(loop, name) != 0) {
        printf("shell init failed\n");
        fflush(stdout);
        return 3;
    }
    printf("known %lx\nbig %lx\nready\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shell_host_known)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shell_host_big)));
    fflush(stdout);
    return fdloop_loop(loop);
}
