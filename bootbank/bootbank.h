// Boot metadata of the two software sets and the bootloader's version block:
// on-disk layouts, codecs that work on byte buffers, and the command table of
// the bootbank tool. Nothing here touches a device or prints; the program in
// bootbank_main.cpp does the input and output.
#ifndef BOOTBANK_H
#define BOOTBANK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BOOTBANK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define BOOTBANK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

enum {
    BOOTBANK_SECTOR_SIZE = 512,
    BOOTBANK_META_SECTORS = 3, // the general block, then set 1 and set 2
    BOOTBANK_META_SIZE = BOOTBANK_SECTOR_SIZE * BOOTBANK_META_SECTORS,
    BOOTBANK_GEN_SECTOR = 0,
    BOOTBANK_SET_FIRST = 1, // a set's number is also its sector number
    BOOTBANK_SET_LAST = 2,

    BOOTBANK_BOOTINFO_OFFSET = 532, // byte offset of the version block on the boot partition
    BOOTBANK_BOOTINFO_SIZE = 260,
    BOOTBANK_BOOTINFO_TEXT_SIZE = 240,

    // Room for the texts built by the formatters, terminator included. Every
    // number has a bounded width and the bootloader text is cut at its field
    // size, so these always suffice.
    BOOTBANK_SHOW_TEXT_MAX = 512,
    BOOTBANK_VERSION_TEXT_MAX = 1024, // the text's bytes escaped, four characters each at most
};

// Result codes of the codecs.
enum {
    BOOTBANK_OK = 0,
    BOOTBANK_ERR_SHORT = -1,        // the buffer is smaller than the block
    BOOTBANK_ERR_MAGIC = -2,        // bootloader block without its magic number
    BOOTBANK_ERR_INFO_VERSION = -3, // bootloader block of an unknown layout
    BOOTBANK_ERR_SET = -4,          // set number other than 1 or 2
    BOOTBANK_ERR_SPACE = -5,        // output buffer too small for the text
};

#define BOOTBANK_GEN_MAGIC1 0x31415926u
#define BOOTBANK_GEN_MAGIC2 0x53589793u
#define BOOTBANK_GEN_VERSION 1
#define BOOTBANK_GEN_FLAG 0x1u // bit 0 of gen_flags.flags; the other bits are kept

#define BOOTBANK_SUU_VALID 0x0u // flags word of a set: 0 means VALID
#define BOOTBANK_SUU_TEST 0x1u
#define BOOTBANK_SUU_BOOT 0x2u

#define BOOTBANK_BOOTINFO_MAGIC 0xFEEDFEDEu
#define BOOTBANK_BOOTINFO_LAYOUT 1u

// The structs mirror the on-disk blocks field for field (all words 32-bit
// little-endian on the medium); the codecs take each field's disk offset from
// offsetof, so the asserts below pin both the struct and the medium.
struct gen_flags {
    uint32_t magic1;
    uint32_t magic2;
    int32_t version;
    uint32_t flags;
    uint8_t rest[496];
};
BOOTBANK_STATIC_ASSERT(offsetof(struct gen_flags, magic1) == 0, "gen_flags.magic1");
BOOTBANK_STATIC_ASSERT(offsetof(struct gen_flags, magic2) == 4, "gen_flags.magic2");
BOOTBANK_STATIC_ASSERT(offsetof(struct gen_flags, version) == 8, "gen_flags.version");
BOOTBANK_STATIC_ASSERT(offsetof(struct gen_flags, flags) == 12, "gen_flags.flags");
BOOTBANK_STATIC_ASSERT(offsetof(struct gen_flags, rest) == 16, "gen_flags.rest");
BOOTBANK_STATIC_ASSERT(sizeof(struct gen_flags) == BOOTBANK_SECTOR_SIZE, "gen_flags size");

struct suu_meta {
    uint32_t flags;
    uint8_t rest[508];
};
BOOTBANK_STATIC_ASSERT(offsetof(struct suu_meta, flags) == 0, "suu_meta.flags");
BOOTBANK_STATIC_ASSERT(offsetof(struct suu_meta, rest) == 4, "suu_meta.rest");
BOOTBANK_STATIC_ASSERT(sizeof(struct suu_meta) == BOOTBANK_SECTOR_SIZE, "suu_meta size");

// The three metadata sectors as one record: sector n starts at n * 512.
struct bootbank_meta {
    struct gen_flags gen;
    struct suu_meta set[BOOTBANK_SET_LAST];
};
BOOTBANK_STATIC_ASSERT(offsetof(struct bootbank_meta, gen) == 0, "meta sector 0");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootbank_meta, set) == BOOTBANK_SECTOR_SIZE,
                       "meta sector 1");
BOOTBANK_STATIC_ASSERT(sizeof(struct bootbank_meta) == BOOTBANK_META_SIZE, "meta size");

struct bootloader_info {
    uint32_t magic;
    uint32_t info_version;
    int32_t major;
    int32_t minor;
    int32_t build;
    char text[BOOTBANK_BOOTINFO_TEXT_SIZE]; // terminated on a sound medium, not always
};
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, magic) == 0, "bootloader_info.magic");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, info_version) == 4,
                       "bootloader_info.info_version");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, major) == 8, "bootloader_info.major");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, minor) == 12, "bootloader_info.minor");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, build) == 16, "bootloader_info.build");
BOOTBANK_STATIC_ASSERT(offsetof(struct bootloader_info, text) == 20, "bootloader_info.text");
BOOTBANK_STATIC_ASSERT(sizeof(struct bootloader_info) == BOOTBANK_BOOTINFO_SIZE,
                       "bootloader_info size");

// Decodes the three metadata sectors from buf (len bytes, the first
// BOOTBANK_META_SIZE used). BOOTBANK_ERR_SHORT when len is too small; out is
// then left untouched.
int bootbank_meta_decode(const uint8_t *buf, size_t len, struct bootbank_meta *out);

// Decodes and checks the bootloader version block: BOOTBANK_ERR_SHORT,
// BOOTBANK_ERR_MAGIC or BOOTBANK_ERR_INFO_VERSION, in this order of checks.
// out is filled whenever the block is long enough, even when a check fails.
int bootbank_bootinfo_decode(const uint8_t *buf, size_t len, struct bootloader_info *out);

// The display of the general block and both sets, terminated, into out.
// Returns the text's length, or BOOTBANK_ERR_SPACE when size is too small
// (BOOTBANK_SHOW_TEXT_MAX always suffices).
int bootbank_meta_format(const struct bootbank_meta *meta, char *out, size_t size);

// The "Bootloader version" line into out; the text field is printed up to its
// terminator or its 240 bytes, whichever comes first, its control bytes
// escaped as vell_escape_controls does (\n, \r, \t, \xHH). Returns the
// length, or BOOTBANK_ERR_SPACE (BOOTBANK_VERSION_TEXT_MAX always suffices).
int bootbank_bootinfo_format(const struct bootloader_info *info, char *out, size_t size);

// Stores flags in the flags word of set (1 or 2) in the raw metadata copy
// meta (len bytes). Returns the sector to write back, BOOTBANK_ERR_SET for
// any other set number (meta untouched), or BOOTBANK_ERR_SHORT.
int bootbank_set_flags_store(uint8_t *meta, size_t len, int set, uint32_t flags);

// Rewrites the general block's magic numbers and version and sets bit 0 of its
// flags when number is not 0, clears it otherwise; the other bits stay.
// Returns the sector to write back or BOOTBANK_ERR_SHORT.
int bootbank_gen_flag_store(uint8_t *meta, size_t len, int number);

// A number argument read with strtol's decimal rules (leading blanks and a
// sign are taken, the digits that follow count, no digits read as 0), limited
// to the range of int so a 64-bit build reads what the 32-bit device reads.
// errno is left as it was.
int bootbank_number_parse(const char *text);

enum bootbank_action {
    BOOTBANK_ACTION_VERSION,   // print the bootloader version
    BOOTBANK_ACTION_SET_FLAGS, // write a set's flags word
    BOOTBANK_ACTION_GEN_FLAG,  // rewrite the general block
};

struct bootbank_command {
    char letter;      // the command's one-letter form
    const char *word; // the command's full word
    enum bootbank_action action;
    int takes_number;   // 0: the second argument is not needed
    uint32_t set_flags; // for BOOTBANK_ACTION_SET_FLAGS
};

// The command named by a first argument: its one letter or its full word
// exactly ("t" or "test"); NULL for any other text.
const struct bootbank_command *bootbank_command_find(const char *word);

#ifdef __cplusplus
}
#endif

#endif
