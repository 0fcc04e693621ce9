// bootbank: shows and changes the boot metadata of the two software sets and
// prints the bootloader's version. Runs once from start to end and uses only
// the C library: raw reads and writes of the two block devices and text on
// standard output.
//
//   bootbank            show the general block and both sets
//   bootbank b          print the bootloader version
//   bootbank i|t|v N    mark set N (1 or 2) TEST+BOOT, TEST or VALID
//   bootbank s N        rewrite the general block, flag bit 0 = (N != 0)
//   bootbank --help     print the usage
//   bootbank --version  print the version
//
// A command is its one letter or its full word (s/set, t/test, i/invalid,
// v/valid, b/bootloader); any other word is a usage error that touches
// nothing. A line of standard output that cannot be written ends the run
// with status 1. A change writes back
// exactly one 512-byte sector of the copy read at start, and is flushed to
// the medium before the tool reports success.
//
// Two runs at once never interleave their reads and writes of the metadata:
// a change holds an exclusive lock (flock) on the metadata device from its
// read to its last write, a display or a version print a shared one. A run
// that finds the device locked waits for it up to BOOTBANK_LOCK_WAIT_MS
// milliseconds (default 10000), then ends with status 1 and one line on
// standard error, having written nothing.
#include "bootbank.h"
#include "kes_fd.h"
#include "kes_io.h"
#include "kes_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

// Deployment settings naming the devices, so the tool can run on image files.
const char kMetaDeviceSetting[] = "BOOTBANK_META_DEVICE";
const char kMetaDeviceDefault[] = "/dev/mmcblk0p2";
const char kBootDeviceSetting[] = "BOOTBANK_BOOT_DEVICE";
const char kBootDeviceDefault[] = "/dev/mmcblk0p1";

const char kLockWaitSetting[] = "BOOTBANK_LOCK_WAIT_MS";
constexpr long kLockWaitDefaultMs = 10000;
constexpr long kLockWaitMaxMs = 3600L * 1000;
// While waiting for the lock, a timer interrupts the wait this often, so
// the bound is kept even if a tick came just before the wait began.
constexpr long kLockTickMs = 50;

constexpr int kExitOk = 0;
constexpr int kExitFatal = 1;
constexpr int kExitUsage = 2;      // the first argument names no command
constexpr int kExitNoNumber = 255; // a command that needs a number got none

const char kHelpWord[] = "--help";
const char kVersionWord[] = "--version";
const char kUsage[] = "usage: bootbank [command [number]]\n"
                      "  bootbank               show the general block and both sets\n"
                      "  bootbank b|bootloader  print the bootloader version\n"
                      "  bootbank i|invalid N   mark set N (1 or 2) TEST and BOOT\n"
                      "  bootbank t|test N      mark set N TEST\n"
                      "  bootbank v|valid N     mark set N VALID\n"
                      "  bootbank s|set N       rewrite the general block; flag bit 0 = (N != 0)\n"
                      "  bootbank --help        print this text\n"
                      "  bootbank --version     print the version\n";

constexpr off_t kSeekFailed = -1;

// Prints the message with the C library's current error number and ends the
// program. The number is whatever the last failed call left; after a short
// read or a bad magic number no call failed and it says nothing of the cause.
[[noreturn]] void exit_with_error(const char *message)
{
    int err = errno;
    std::printf("%s, error %s(%d)\n", message, std::strerror(err), err);
    std::exit(kExitFatal);
}

using kes::Fd;

// The status to end with: status itself, or kExitFatal when some of what was
// printed on standard output could not be written (a full medium, a closed
// descriptor); the caller then learns that the display did not reach it.
int output_status(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "bootbank: could not write the output\n");
        return kExitFatal;
    }
    return status;
}

const char *device_path(const char *setting, const char *fallback)
{
    const char *path = std::getenv(setting);
    return path != nullptr && path[0] != '\0' ? path : fallback;
}

// The wait for the lock in milliseconds: BOOTBANK_LOCK_WAIT_MS when it is a
// decimal number within the bound, the default otherwise.
long lock_wait_ms()
{
    const char *text = std::getenv(kLockWaitSetting);
    if (text == nullptr || text[0] < '0' || text[0] > '9') return kLockWaitDefaultMs;
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    long ms = std::strtol(text, &end, 10);
    bool ok = errno == 0 && *end == '\0' && ms <= kLockWaitMaxMs;
    errno = saved;
    return ok ? ms : kLockWaitDefaultMs;
}

void on_lock_tick(int) {}

long elapsed_ms(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Takes the lock how (LOCK_EX or LOCK_SH) on the open metadata device,
// waiting for another run's lock up to the configured time. A device still
// locked then ends the run with status 1.
void meta_lock(int fd, const char *path, int how)
{
    if (::flock(fd, how | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) exit_with_error("could not lock meta data device");
    long wait_ms = lock_wait_ms();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // A handler without SA_RESTART: each tick ends the blocking flock with
    // EINTR, and the loop looks at the clock.
    struct sigaction tick = {}, saved_action;
    tick.sa_handler = on_lock_tick;
    sigemptyset(&tick.sa_mask);
    sigaction(SIGALRM, &tick, &saved_action);
    struct itimerval timer = {}, stopped = {};
    timer.it_value.tv_usec = kLockTickMs * 1000;
    timer.it_interval.tv_usec = kLockTickMs * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    bool locked = false;
    int err = 0;
    while (elapsed_ms(start) < wait_ms) {
        if (::flock(fd, how) == 0) {
            locked = true;
            break;
        }
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &saved_action, nullptr);
    if (locked) return;
    if (err != 0) {
        errno = err;
        exit_with_error("could not lock meta data device");
    }
    std::fprintf(stderr, "bootbank: %s is in use by another bootbank run; gave up after %ld ms\n",
                 path, wait_ms);
    std::exit(kExitFatal);
}

// Opens the metadata device (for writing too when the run changes it), takes
// its lock and reads the three sectors. The descriptor returned holds the
// lock until the run ends.
Fd meta_read(const char *path, bool change, uint8_t (&meta)[BOOTBANK_META_SIZE])
{
    // No O_CREAT or O_TRUNC: a wrong path must never create or cut a file.
    Fd fd(::open(path, (change ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd.valid()) exit_with_error("error opening file");
    meta_lock(fd.get(), path, change ? LOCK_EX : LOCK_SH);
    if (kes::read_full(fd.get(), meta, sizeof meta) != ssize_t(sizeof meta))
        exit_with_error("could not read meta data");
    return fd;
}

// Writes sector `sector` of the in-memory copy back to its place through the
// locked descriptor and flushes it to the medium. Only those 512 bytes are
// written; a failure part-way can leave the sector partly written, which
// nothing here can undo.
void meta_sector_write(Fd &fd, const uint8_t (&meta)[BOOTBANK_META_SIZE], int sector)
{
    off_t offset = off_t(sector) * BOOTBANK_SECTOR_SIZE;
    off_t at = ::lseek(fd.get(), offset, SEEK_SET);
    if (at == kSeekFailed || at != offset) exit_with_error("seek error");
    if (!kes::write_all(fd.get(), meta + offset, BOOTBANK_SECTOR_SIZE))
        exit_with_error("could not write meta data");
    if (::fsync(fd.get()) != 0) exit_with_error("could not flush meta data");
    if (fd.close() != 0) exit_with_error("could not close meta data device");
}

void meta_show(const uint8_t (&meta)[BOOTBANK_META_SIZE])
{
    struct bootbank_meta decoded;
    char text[BOOTBANK_SHOW_TEXT_MAX];
    // The buffer is whole-sized and the text room is the documented maximum,
    // so neither call can fail here.
    if (bootbank_meta_decode(meta, sizeof meta, &decoded) != BOOTBANK_OK ||
        bootbank_meta_format(&decoded, text, sizeof text) < 0)
        return;
    std::fputs(text, stdout);
}

void bootloader_version_print(const char *path)
{
    uint8_t block[BOOTBANK_BOOTINFO_SIZE];
    {
        Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) exit_with_error("error opening file");
        off_t at = ::lseek(fd.get(), BOOTBANK_BOOTINFO_OFFSET, SEEK_SET);
        if (at == kSeekFailed || at != BOOTBANK_BOOTINFO_OFFSET) exit_with_error("seek error");
        if (kes::read_full(fd.get(), block, sizeof block) != ssize_t(sizeof block))
            exit_with_error("could not read bootloader version data");
    }

    struct bootloader_info info;
    switch (bootbank_bootinfo_decode(block, sizeof block, &info)) {
    case BOOTBANK_OK:
        break;
    case BOOTBANK_ERR_MAGIC:
        exit_with_error("invalid bootloader magic");
    case BOOTBANK_ERR_INFO_VERSION:
        exit_with_error("invalid bootloader version info");
    default:
        exit_with_error("could not read bootloader version data");
    }
    char text[BOOTBANK_VERSION_TEXT_MAX];
    if (bootbank_bootinfo_format(&info, text, sizeof text) < 0) return;
    std::fputs(text, stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const char *meta_path = device_path(kMetaDeviceSetting, kMetaDeviceDefault);

    // The command word is checked before any device is touched.
    const struct bootbank_command *command = nullptr;
    if (argc >= 2) {
        if (std::strcmp(argv[1], kHelpWord) == 0) {
            std::fputs(kUsage, stdout);
            return output_status(kExitOk);
        }
        if (std::strcmp(argv[1], kVersionWord) == 0) return kes_version_print("bootbank");
        command = bootbank_command_find(argv[1]);
        if (command == nullptr) {
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }

    // Every run reads the metadata first, whatever the command, so even the
    // version print fails when the metadata partition cannot be read.
    bool change = command != nullptr && command->action != BOOTBANK_ACTION_VERSION;
    uint8_t meta[BOOTBANK_META_SIZE];
    Fd meta_fd = meta_read(meta_path, change, meta);

    if (command == nullptr) {
        meta_show(meta);
        return output_status(kExitOk);
    }
    if (command->takes_number && argc < 3) return kExitNoNumber;

    switch (command->action) {
    case BOOTBANK_ACTION_VERSION:
        bootloader_version_print(device_path(kBootDeviceSetting, kBootDeviceDefault));
        break;
    case BOOTBANK_ACTION_SET_FLAGS: {
        int set = bootbank_number_parse(argv[2]);
        int sector = bootbank_set_flags_store(meta, sizeof meta, set, command->set_flags);
        if (sector == BOOTBANK_ERR_SET) {
            std::printf("set %d invalid\n", set);
            return output_status(kExitOk);
        }
        if (sector >= 0) meta_sector_write(meta_fd, meta, sector);
        break;
    }
    case BOOTBANK_ACTION_GEN_FLAG: {
        int sector = bootbank_gen_flag_store(meta, sizeof meta, bootbank_number_parse(argv[2]));
        if (sector >= 0) meta_sector_write(meta_fd, meta, sector);
        break;
    }
    }
    return output_status(kExitOk);
}
