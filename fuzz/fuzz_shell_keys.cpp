// The maintenance shell's terminal input: the VT100 key decoder on its own
// and the line reader (decoder, edit buffer, history, completion hook) on
// arbitrary bytes, with sizes taken from the input. After every byte the
// edit buffer must hold a terminated line within its size with the cursor
// inside it, and every completed line must fit the line size.
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "vell.h"
#include "vell_readline.h"
#include "vt100.h"

#include <cstring>
#include <string>

namespace
{

size_t console_bytes;
void console_sink(void *, const char *, size_t len)
{
    console_bytes += len;
}

// A completion that acts on what the line ends with, as the shell's does:
// 'u' completes to one word, 'p' lists and completes to a prefix, anything
// else finds nothing. It writes up to the end of the buffer it is given.
struct Completion {
    uint32_t size;
    unsigned calls;
};

int complete(void *data, char *line)
{
    auto *c = static_cast<Completion *>(data);
    c->calls++;
    size_t len = std::strlen(line);
    FUZZ_CHECK(len < c->size);
    if (len == 0) return VELL_READLINE_COMPLETE_NONE;
    char last = line[len - 1];
    if (last != 'u' && last != 'p') return VELL_READLINE_COMPLETE_NONE;
    const char *more = last == 'u' ? "nique-word" : "refix";
    vell_strlcat(line, more, c->size);
    if (last == 'p') vell_printf("\ncandidate-a candidate-b\n");
    return last == 'u' ? VELL_READLINE_COMPLETE_UNIQUE : VELL_READLINE_COMPLETE_PREFIX;
}

void check_edit(const vt100_str_t *e)
{
    FUZZ_CHECK(e->len <= e->size - 1);
    FUZZ_CHECK(e->cursor <= e->len);
    FUZZ_CHECK(e->buf[e->len] == '\0');
    FUZZ_CHECK(std::strlen(e->buf) == e->len);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    vell_console_set(console_sink, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    uint32_t count = 1 + in.u8() % 20;
    uint32_t line_size = 2 + in.u8() % 200;
    bool with_completion = (in.u8() & 1) != 0;
    std::vector<uint8_t> bytes = in.rest();

    // The key decoder alone: every result is a byte, a key code or nothing.
    vt100_keymap_t km;
    vt100_keymap_init(&km);
    for (uint8_t b : bytes) {
        unsigned key = vt100_keymap_conv(&km, b);
        FUZZ_CHECK(key <= 0xff || (key >= VT100_KEY_UP && key <= VT100_KEY_DELETE));
        FUZZ_CHECK(km.seq_len <= VT100_KEYMAP_SEQ_MAX);
    }

    Completion completion{line_size, 0};
    vell_readline_t *reader =
        vell_readline_open(with_completion ? complete : nullptr, &completion, count, line_size);
    FUZZ_CHECK(reader != nullptr);
    for (uint8_t b : bytes) {
        const char *line = nullptr;
        int rc = vell_readline_feed(reader, "!>> ", b, &line);
        check_edit(reader->edit);
        if (rc == VELL_READLINE_LINE) {
            FUZZ_CHECK(line != nullptr && std::strlen(line) < line_size);
        } else {
            FUZZ_CHECK(line == nullptr);
            FUZZ_CHECK(rc == VELL_READLINE_PENDING || rc == VELL_READLINE_EOF);
        }
        const char *current = readline_history_step(reader->history, READLINE_HISTORY_CURRENT);
        FUZZ_CHECK(current != nullptr && std::strlen(current) < line_size);
    }
    vell_readline_close(reader);
    return 0;
}
