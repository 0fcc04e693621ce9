// kescfg_cli's text input: cli_encode_blob on arbitrary text (with a round
// trip through cli_decode_blob), and cli_parser on arbitrary command lines,
// whose requests the in-process bus answers from the fuzz input so that the
// value display sees the fuzzer's values too. Replies that break a layout
// the client library asserts on are brought into that layout first.
#include "config_proto.h"
#include "config_vbuf.h"
#include "fake_bus.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "kes_cli.h"
#include "kes_config_client.h"
#include "vell.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

FuzzInput *replies;

int next_reply(const fakebus::Message &request, std::vector<uint8_t> *reply)
{
    if (!replies) return -ENOENT;
    if (replies->u8() == 0xff) return -ETIMEDOUT;
    *reply = replies->chunk(4096);
    return fakebus::shape_config_reply(request, reply);
}

// The console: output is counted, not kept.
size_t console_bytes;
void console_sink(void *, const char *, size_t len)
{
    console_bytes += len;
}

int product_handler(int argc, char **argv)
{
    FUZZ_CHECK(argc == 3 && argv[3] == nullptr);
    for (int i = 0; i < argc; i++)
        FUZZ_CHECK(std::strlen(argv[i]) <= 100);
    // The handler may change its copies at will.
    argv[1][0] = '\0';
    return 0;
}
cli_cmd_t product_command = {"product", "a product command", product_handler};

int count_record(void *, unsigned, const char *, const void *, unsigned, int)
{
    return 0;
}

void check_blob(const std::string &text)
{
    // The text cannot name more bytes than half its characters.
    const size_t room = text.size() / 2 + 1;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    uint32_t type = 0;
    uint32_t length = 0;
    int n = cli_encode_blob(text.c_str(), &type, &length, out.get());
    if (n < 0) {
        FUZZ_CHECK(n == CLI_BLOB_INVALID);
        return;
    }
    FUZZ_CHECK(uint32_t(n) == length && size_t(n) < room);

    // What was read is written back in the codec's own form and read again.
    std::vector<char> text2(32 + size_t(n) * 3);
    int written = cli_decode_blob(text2.data(), uint32_t(text2.size()), type, length, out.get());
    FUZZ_CHECK(written >= 0 && size_t(written) < text2.size());
    std::unique_ptr<uint8_t[]> again(new uint8_t[size_t(n) + 1]);
    uint32_t type2 = 0;
    uint32_t length2 = 0;
    FUZZ_CHECK(cli_encode_blob(text2.data(), &type2, &length2, again.get()) == n);
    FUZZ_CHECK(type2 == type && length2 == length);
    FUZZ_CHECK(n == 0 || std::memcmp(again.get(), out.get(), size_t(n)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    vell_console_set(console_sink, nullptr);
    fakebus::set_reply_source(next_reply);
    kes_config_init_cbus(fakebus::conn(), nullptr);
    cli_cmd_register(&product_command);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    // First the lines, then the pool the server's replies come from.
    std::vector<uint8_t> text = in.chunk(4096);
    FuzzInput pool(data + (size - in.remaining()), in.remaining());
    replies = &pool;
    fakebus::reset();

    std::string line;
    int lines = 0;
    for (size_t i = 0; i <= text.size() && lines < 32; i++) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\0') {
            line += char(text[i]);
            continue;
        }
        check_blob(line);
        cli_parser(line.c_str());
        line.clear();
        lines++;
    }
    // A setm sends one whole value buffer.
    for (const fakebus::Message &m : fakebus::signals()) {
        if (m.subject != KES_CONFIG_PREFIX KES_CONFIG_OP_WRITEV) continue;
        FUZZ_CHECK(kes_config_vbuf_parse(m.payload.data(), unsigned(m.payload.size()), count_record,
                                         nullptr) == 0);
    }
    replies = nullptr;
    fakebus::reset();
    return 0;
}
