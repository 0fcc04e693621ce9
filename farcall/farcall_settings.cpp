// Deployment settings of farcall, from the environment. The defaults are the
// device's own values.
#include "farcall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kes_owners.h"
#include "vell.h"

namespace
{

const char kDefaultSendsms[] = "/app/bin/sendsms";
constexpr long kMaxPort = 65535;
// A larger divisor would turn the shortest time (1000 ms) into nothing.
constexpr long kMaxTimeScale = 1000;

// The fallback password lives here for the life of the process, read once
// at start-up; it never goes to a log.
char fallback_password[FARCALL_PASSWORD_SIZE];
bool have_fallback_password = false;

bool read_long(const char *name, long min, long max, long *out)
{
    const char *text = std::getenv(name);
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

} // namespace

extern "C" int farcall_atshell_port(void)
{
    long port;
    return read_long("FARCALL_ATSHELL_PORT", 1, kMaxPort, &port) ? int(port) : 5454;
}

extern "C" const char *farcall_sendsms_path(void)
{
    const char *path = std::getenv("FARCALL_SENDSMS");
    return (path && *path) ? path : kDefaultSendsms;
}

extern "C" unsigned farcall_scaled_ms(unsigned ms)
{
    long scale;
    if (!read_long("FARCALL_TIME_SCALE", 1, kMaxTimeScale, &scale)) return ms;
    unsigned scaled = ms / unsigned(scale);
    return scaled ? scaled : 1u;
}

extern "C" void farcall_load_fallback_password(void)
{
    have_fallback_password = false;
    std::memset(fallback_password, 0, sizeof fallback_password);
    const char *path = std::getenv("FARCALL_FALLBACK_PASSWORD_FILE");
    if (!path || !*path) return;
    kes::FilePtr f(std::fopen(path, "re"));
    if (!f) return;
    // Only the first line counts; fgets bounds what is read of it.
    if (std::fgets(fallback_password, sizeof fallback_password, f.get())) {
        fallback_password[std::strcspn(fallback_password, "\r\n")] = '\0';
        have_fallback_password = true;
    }
}

extern "C" int farcall_fallback_password(char *buf, uint32_t size)
{
    if (!have_fallback_password || size == 0) return FARCALL_REJECTED;
    vell_strlcpy(buf, fallback_password, size);
    return FARCALL_OK;
}
