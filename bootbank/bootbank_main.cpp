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
#include "bootbank.h"
#include "kes_fd.h"
#include "kes_io.h"
#include "kes_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

// Deployment settings naming the devices, so the tool can run on image files.
const char kMetaDeviceSetting[] = "BOOTBANK_META_DEVICE";
const char kMetaDeviceDefault[] = "/dev/mmcblk0p2";
const char kBootDeviceSetting[] = "BOOTBANK_BOOT_DEVICE";
const char kBootDeviceDefault[] = "/dev/mmcblk0p1";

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

void meta_read(const char *path, uint8_t (&meta)[BOOTBANK_META_SIZE])
{
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) exit_with_error("error opening file");
    if (kes::read_full(fd.get(), meta, sizeof meta) != ssize_t(sizeof meta))
        exit_with_error("could not read meta data");
}

// Writes sector `sector` of the in-memory copy back to its place and flushes
// it to the medium. Only those 512 bytes are written; a failure part-way can
// leave the sector partly written, which nothing here can undo.
void meta_sector_write(const char *path, const uint8_t (&meta)[BOOTBANK_META_SIZE], int sector)
{
    off_t offset = off_t(sector) * BOOTBANK_SECTOR_SIZE;
    // No O_CREAT or O_TRUNC: a wrong path must never create or cut a file.
    Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) exit_with_error("error opening file");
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
    uint8_t meta[BOOTBANK_META_SIZE];
    meta_read(meta_path, meta);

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
        if (sector >= 0) meta_sector_write(meta_path, meta, sector);
        break;
    }
    case BOOTBANK_ACTION_GEN_FLAG: {
        int sector = bootbank_gen_flag_store(meta, sizeof meta, bootbank_number_parse(argv[2]));
        if (sector >= 0) meta_sector_write(meta_path, meta, sector);
        break;
    }
    }
    return output_status(kExitOk);
}
