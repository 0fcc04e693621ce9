// bootbank's reading of the boot metadata sectors and of the bootloader's
// version block from arbitrary medium contents, the displays made from
// them, the two stores, and the number argument.
#include "bootbank.h"
#include "fuzz_input.h"
#include "fuzz_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// A display into a buffer of the given size: either the whole text within
// it, terminated, or BOOTBANK_ERR_SPACE with an empty text.
template <typename Format> void check_format(Format format, size_t size)
{
    std::unique_ptr<char[]> out(new char[size ? size : 1]);
    int n = format(out.get(), size);
    if (n == BOOTBANK_ERR_SPACE) {
        FUZZ_CHECK(size == 0 || out[0] == '\0');
        return;
    }
    FUZZ_CHECK(n >= 0 && size_t(n) < size && std::strlen(out.get()) == size_t(n));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    size_t small = in.u16() % (BOOTBANK_SHOW_TEXT_MAX + 1);
    int set = int(in.u8() % 4);
    uint32_t flags = in.u32();
    int number = bootbank_number_parse(in.text(40).c_str());
    std::vector<uint8_t> medium = in.rest();
    const uint8_t *p = medium.empty() ? nullptr : medium.data();

    bootbank_meta meta;
    if (bootbank_meta_decode(p, medium.size(), &meta) == BOOTBANK_OK) {
        FUZZ_CHECK(medium.size() >= BOOTBANK_META_SIZE);
        auto show = [&](char *out, size_t n) { return bootbank_meta_format(&meta, out, n); };
        check_format(show, BOOTBANK_SHOW_TEXT_MAX);
        check_format(show, small);
    } else {
        FUZZ_CHECK(medium.size() < BOOTBANK_META_SIZE);
    }

    // The version block as the tool finds it, at its offset of the boot
    // partition when the medium is that long, else at its start.
    size_t at = medium.size() >= BOOTBANK_BOOTINFO_OFFSET + BOOTBANK_BOOTINFO_SIZE
                    ? BOOTBANK_BOOTINFO_OFFSET
                    : 0;
    bootloader_info info;
    int rc = bootbank_bootinfo_decode(p ? p + at : nullptr, medium.size() - at, &info);
    if (rc != BOOTBANK_ERR_SHORT) {
        auto show = [&](char *out, size_t n) { return bootbank_bootinfo_format(&info, out, n); };
        check_format(show, BOOTBANK_VERSION_TEXT_MAX);
        check_format(show, small);
        // Whatever the medium holds, the line carries no control byte but
        // its line end.
        char line[BOOTBANK_VERSION_TEXT_MAX];
        int len = show(line, sizeof line);
        FUZZ_CHECK(len > 0 && line[len - 1] == '\n');
        for (int i = 0; i + 1 < len; i++)
            FUZZ_CHECK(static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f);
    }

    // The stores change exactly their word(s) of a copy.
    std::vector<uint8_t> copy = medium;
    uint8_t *c = copy.empty() ? nullptr : copy.data();
    int sector = bootbank_set_flags_store(c, copy.size(), set, flags);
    if (sector >= 0) {
        FUZZ_CHECK(sector == set);
        bootbank_meta after;
        FUZZ_CHECK(bootbank_meta_decode(c, copy.size(), &after) == BOOTBANK_OK);
        FUZZ_CHECK(after.set[set - 1].flags == flags);
        for (size_t i = 0; i < copy.size(); i++)
            if (i < size_t(set) * BOOTBANK_SECTOR_SIZE ||
                i >= size_t(set) * BOOTBANK_SECTOR_SIZE + 4)
                FUZZ_CHECK(copy[i] == medium[i]);
    }
    copy = medium;
    c = copy.empty() ? nullptr : copy.data();
    if (bootbank_gen_flag_store(c, copy.size(), number) == BOOTBANK_GEN_SECTOR) {
        bootbank_meta after;
        FUZZ_CHECK(bootbank_meta_decode(c, copy.size(), &after) == BOOTBANK_OK);
        FUZZ_CHECK(after.gen.magic1 == BOOTBANK_GEN_MAGIC1 &&
                   after.gen.magic2 == BOOTBANK_GEN_MAGIC2);
        FUZZ_CHECK(((after.gen.flags & BOOTBANK_GEN_FLAG) != 0) == (number != 0));
        for (size_t i = 16; i < copy.size(); i++)
            FUZZ_CHECK(copy[i] == medium[i]);
    }
    return 0;
}
