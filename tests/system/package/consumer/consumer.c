/* A program of another project that uses the installed client library:
 * reads kescfg.net.mode, writes "on" to it and reads it back. */
#include <kes_config_client.h>

#include <stdio.h>

int main(void)
{
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "consumer") : NULL;
    if (!conn || kes_config_init_cbus(conn, NULL) != 0) {
        fprintf(stderr, "consumer: no bus\n");
        return 1;
    }
    char value[64];
    int r = kes_config_read_string("kescfg.net.mode", value, sizeof value);
    if (r != 0) {
        fprintf(stderr, "consumer: read failed (%d)\n", r);
        return 1;
    }
    printf("before=%s\n", value);
    r = kes_config_write_string("kescfg.net.mode", "on");
    if (r == 0) r = kes_config_read_string("kescfg.net.mode", value, sizeof value);
    if (r != 0) {
        fprintf(stderr, "consumer: write and read back failed (%d)\n", r);
        return 1;
    }
    printf("after=%s\n", value);
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return 0;
}
