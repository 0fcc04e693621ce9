// Codecs for the boot metadata sectors and the bootloader version block, and
// the command table. Everything works on caller-owned byte buffers, so the
// same code serves the tool, the tests and fuzzing.
#include "bootbank.h"
#include "vell.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The one place that reads or writes a word of a block: it checks that the
// four bytes lie inside the buffer before touching them. Words are
// little-endian on the medium whatever the host's order.
bool le32_get(const uint8_t *buf, size_t len, size_t off, uint32_t *out)
{
    if (len < 4 || off > len - 4) return false;
    const uint8_t *p = buf + off;
    *out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}

bool le32_put(uint8_t *buf, size_t len, size_t off, uint32_t value)
{
    if (len < 4 || off > len - 4) return false;
    uint8_t *p = buf + off;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
    return true;
}

int32_t as_signed(uint32_t word)
{
    int32_t value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

void decode_gen(const uint8_t *sector, struct gen_flags *gen)
{
    uint32_t version = 0;
    le32_get(sector, BOOTBANK_SECTOR_SIZE, offsetof(struct gen_flags, magic1), &gen->magic1);
    le32_get(sector, BOOTBANK_SECTOR_SIZE, offsetof(struct gen_flags, magic2), &gen->magic2);
    le32_get(sector, BOOTBANK_SECTOR_SIZE, offsetof(struct gen_flags, version), &version);
    le32_get(sector, BOOTBANK_SECTOR_SIZE, offsetof(struct gen_flags, flags), &gen->flags);
    gen->version = as_signed(version);
    std::memcpy(gen->rest, sector + offsetof(struct gen_flags, rest), sizeof gen->rest);
}

void decode_suu(const uint8_t *sector, struct suu_meta *suu)
{
    le32_get(sector, BOOTBANK_SECTOR_SIZE, offsetof(struct suu_meta, flags), &suu->flags);
    std::memcpy(suu->rest, sector + offsetof(struct suu_meta, rest), sizeof suu->rest);
}

// Appends to a bounded text; remembers when the text did not fit.
struct TextOut {
    char *buf;
    size_t size;
    size_t used;
    bool overflow;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

void TextOut::add(const char *fmt, ...)
{
    if (overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= size - used) {
        overflow = true;
        return;
    }
    used += size_t(n);
}

// The words shown after a set's flags, in this order. A mask of 0 stands for
// "no bit set", which is the VALID state.
struct FlagWord {
    uint32_t mask;
    const char *text;
};
const FlagWord kSetFlagWords[] = {
    {BOOTBANK_SUU_VALID, " VALID "},
    {BOOTBANK_SUU_TEST, " TEST "},
    {BOOTBANK_SUU_BOOT, " BOOT "},
};

const char *const kSetNames[BOOTBANK_SET_LAST] = {"set1", "set2"};

const struct bootbank_command kCommands[] = {
    {'b', "bootloader", BOOTBANK_ACTION_VERSION, 0, 0},
    {'i', "invalid", BOOTBANK_ACTION_SET_FLAGS, 1, BOOTBANK_SUU_TEST | BOOTBANK_SUU_BOOT},
    {'t', "test", BOOTBANK_ACTION_SET_FLAGS, 1, BOOTBANK_SUU_TEST},
    {'v', "valid", BOOTBANK_ACTION_SET_FLAGS, 1, BOOTBANK_SUU_VALID},
    {'s', "set", BOOTBANK_ACTION_GEN_FLAG, 1, 0},
};

} // namespace

extern "C" int bootbank_meta_decode(const uint8_t *buf, size_t len, struct bootbank_meta *out)
{
    if (buf == nullptr || len < BOOTBANK_META_SIZE) return BOOTBANK_ERR_SHORT;
    decode_gen(buf + BOOTBANK_GEN_SECTOR * BOOTBANK_SECTOR_SIZE, &out->gen);
    for (int set = BOOTBANK_SET_FIRST; set <= BOOTBANK_SET_LAST; set++)
        decode_suu(buf + set * BOOTBANK_SECTOR_SIZE, &out->set[set - BOOTBANK_SET_FIRST]);
    return BOOTBANK_OK;
}

extern "C" int bootbank_bootinfo_decode(const uint8_t *buf, size_t len, struct bootloader_info *out)
{
    if (buf == nullptr || len < BOOTBANK_BOOTINFO_SIZE) return BOOTBANK_ERR_SHORT;
    uint32_t major = 0, minor = 0, build = 0;
    le32_get(buf, len, offsetof(struct bootloader_info, magic), &out->magic);
    le32_get(buf, len, offsetof(struct bootloader_info, info_version), &out->info_version);
    le32_get(buf, len, offsetof(struct bootloader_info, major), &major);
    le32_get(buf, len, offsetof(struct bootloader_info, minor), &minor);
    le32_get(buf, len, offsetof(struct bootloader_info, build), &build);
    out->major = as_signed(major);
    out->minor = as_signed(minor);
    out->build = as_signed(build);
    std::memcpy(out->text, buf + offsetof(struct bootloader_info, text), sizeof out->text);

    if (out->magic != BOOTBANK_BOOTINFO_MAGIC) return BOOTBANK_ERR_MAGIC;
    if (out->info_version != BOOTBANK_BOOTINFO_LAYOUT) return BOOTBANK_ERR_INFO_VERSION;
    return BOOTBANK_OK;
}

extern "C" int bootbank_meta_format(const struct bootbank_meta *meta, char *out, size_t size)
{
    if (out == nullptr || size == 0) return BOOTBANK_ERR_SPACE;
    TextOut text{out, size, 0, false};
    out[0] = '\0';
    text.add("gen_flags\n");
    text.add(" magic1      %08x\n", unsigned(meta->gen.magic1));
    text.add(" magic2      %08x\n", unsigned(meta->gen.magic2));
    text.add(" version     %d\n", int(meta->gen.version));
    text.add(" flags       %08x\n", unsigned(meta->gen.flags));
    for (int set = BOOTBANK_SET_FIRST; set <= BOOTBANK_SET_LAST; set++) {
        uint32_t flags = meta->set[set - BOOTBANK_SET_FIRST].flags;
        text.add("suu_meta %s\n", kSetNames[set - BOOTBANK_SET_FIRST]);
        text.add(" flags       %08x (", unsigned(flags));
        for (const FlagWord &word : kSetFlagWords) {
            bool shown = word.mask == 0 ? flags == 0 : (flags & word.mask) != 0;
            if (shown) text.add("%s", word.text);
        }
        text.add(")\n");
    }
    if (text.overflow) {
        out[0] = '\0';
        return BOOTBANK_ERR_SPACE;
    }
    return int(text.used);
}

extern "C" int bootbank_bootinfo_format(const struct bootloader_info *info, char *out, size_t size)
{
    if (out == nullptr || size == 0) return BOOTBANK_ERR_SPACE;
    // The text field need not hold a terminator; never read past it. It
    // comes from the medium, so its control bytes are shown escaped by the
    // platform's one rule, never sent to the terminal as they are.
    size_t text_len = strnlen(info->text, sizeof info->text);
    char text[BOOTBANK_BOOTINFO_TEXT_SIZE * 4 + 1];
    vell_escape_controls(text, sizeof text, info->text, text_len);
    int n = std::snprintf(out, size, "Bootloader version %d.%02d-%d %s\n", int(info->major),
                          int(info->minor), int(info->build), text);
    if (n < 0 || size_t(n) >= size) {
        out[0] = '\0';
        return BOOTBANK_ERR_SPACE;
    }
    return n;
}

extern "C" int bootbank_set_flags_store(uint8_t *meta, size_t len, int set, uint32_t flags)
{
    if (set < BOOTBANK_SET_FIRST || set > BOOTBANK_SET_LAST) return BOOTBANK_ERR_SET;
    size_t sector = size_t(set) * BOOTBANK_SECTOR_SIZE;
    if (meta == nullptr || len < BOOTBANK_META_SIZE ||
        !le32_put(meta, len, sector + offsetof(struct suu_meta, flags), flags))
        return BOOTBANK_ERR_SHORT;
    return set;
}

extern "C" int bootbank_gen_flag_store(uint8_t *meta, size_t len, int number)
{
    if (meta == nullptr || len < BOOTBANK_META_SIZE) return BOOTBANK_ERR_SHORT;
    size_t sector = size_t(BOOTBANK_GEN_SECTOR) * BOOTBANK_SECTOR_SIZE;
    uint32_t flags = 0;
    le32_get(meta, len, sector + offsetof(struct gen_flags, flags), &flags);
    if (number != 0)
        flags |= BOOTBANK_GEN_FLAG;
    else
        flags &= ~BOOTBANK_GEN_FLAG;
    le32_put(meta, len, sector + offsetof(struct gen_flags, magic1), BOOTBANK_GEN_MAGIC1);
    le32_put(meta, len, sector + offsetof(struct gen_flags, magic2), BOOTBANK_GEN_MAGIC2);
    le32_put(meta, len, sector + offsetof(struct gen_flags, version), BOOTBANK_GEN_VERSION);
    le32_put(meta, len, sector + offsetof(struct gen_flags, flags), flags);
    return BOOTBANK_GEN_SECTOR;
}

extern "C" int bootbank_number_parse(const char *text)
{
    if (text == nullptr) return 0;
    int saved = errno;
    long value = std::strtol(text, nullptr, 10);
    errno = saved;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

extern "C" const struct bootbank_command *bootbank_command_find(const char *word)
{
    if (word == nullptr) return nullptr;
    for (const struct bootbank_command &command : kCommands) {
        bool letter = word[0] == command.letter && word[1] == '\0';
        if (letter || std::strcmp(word, command.word) == 0) return &command;
    }
    return nullptr;
}
