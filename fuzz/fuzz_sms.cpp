// farcall's reading of a received message file (parse_sms) and the matching
// of its command against the settings: the message file holds the fuzzer's
// bytes, and the main configuration service's replies (enabled flag,
// password, trusted numbers) come from the input too, through the platform's
// configuration client on the in-process bus. The whole path of a
// "net_sms.received" signal runs as well, up to the queued job.
#include "farcall_internal.h"
#include "fake_bus.h"
#include "fake_loop.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "kes_fd.h"
#include "kes_io.h"
#include "sms.h"
#include "vorn_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

FuzzInput *input;
std::string scratch_dir;
std::string message_path;

int next_reply(const fakebus::Message &, std::vector<uint8_t> *reply)
{
    if (!input) return -ENOENT;
    uint8_t how = input->u8();
    if (how == 0xff) return -ETIMEDOUT;
    *reply = input->chunk(2048);
    return int(reply->size());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    kes::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || !kes::write_all(fd.get(), bytes.data(), bytes.size()))
        fuzz_fail("cannot write the message file", __FILE__, __LINE__);
}

void remove_scratch()
{
    ::unlink(message_path.c_str());
    ::unlink((scratch_dir + "/fallback").c_str());
    ::rmdir(scratch_dir.c_str());
}

void free_jobs()
{
    while (job_queue) {
        at_job_t *next = job_queue->next;
        std::free(job_queue);
        job_queue = next;
    }
}

void check_sms(const sms_t &sms)
{
    FUZZ_CHECK(strnlen(sms.from, sizeof sms.from) <= SMS_FROM_MAX);
    FUZZ_CHECK(strnlen(sms.body, sizeof sms.body) < SMS_LINE_SIZE);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_support_init();
    // The message file is rewritten for every input: memory-backed storage
    // keeps that off the disk.
    const char *tmp = std::getenv("TMPDIR");
    if (::access("/dev/shm", W_OK) == 0) tmp = "/dev/shm";
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kes-fuzz-sms-XXXXXX";
    if (!::mkdtemp(&templ[0])) fuzz_fail("no scratch folder", __FILE__, __LINE__);
    scratch_dir = templ;
    message_path = scratch_dir + "/message";
    std::string fallback = scratch_dir + "/fallback";
    write_file(fallback, {'s', 'p', 'a', 'r', 'e', '\n'});
    ::setenv("FARCALL_FALLBACK_PASSWORD_FILE", fallback.c_str(), 1);
    farcall_load_fallback_password();
    std::atexit(remove_scratch);

    fakebus::set_reply_source(next_reply);
    config_init_cbus(fakebus::conn(), nullptr);
    // Every sender's signals are taken (no FARCALL_SMS_SENDERS): the signal
    // path reaches the message file.
    ::unsetenv("FARCALL_SMS_SENDERS");
    farcall_load_sms_senders();
    farcall_watch_sms_senders(fakebus::conn(), farcall_take_signal);
    farcall_loop = fakeloop::loop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    input = &in;
    write_file(message_path, in.chunk(8192));

    sms_t sms;
    if (parse_sms(message_path.c_str(), &sms) == SMS_PARSE_OK) {
        check_sms(sms);
        // The word and command buffers are exactly as large as promised.
        std::unique_ptr<char[]> word(new char[FARCALL_PASSWORD_WORD_MAX + 1]);
        std::unique_ptr<char[]> command(new char[FARCALL_COMMAND_SIZE]);
        uint32_t mode = 0;
        if (farcall_parse_command(sms.body, &mode, word.get(), command.get()) == FARCALL_OK) {
            FUZZ_CHECK(strnlen(word.get(), FARCALL_PASSWORD_WORD_MAX + 1) <=
                       FARCALL_PASSWORD_WORD_MAX);
            FUZZ_CHECK(strnlen(command.get(), FARCALL_COMMAND_SIZE) < FARCALL_COMMAND_SIZE);
            FUZZ_CHECK(std::strncmp(command.get(), "AT", 2) == 0);
        }
        const char *reason = nullptr;
        if (farcall_check_sms(&sms, &mode, command.get(), &reason) == FARCALL_OK) {
            // Only a phone number (or none) ever reaches the SMS sender.
            FUZZ_CHECK(farcall_number_valid(sms.from) == FARCALL_OK);
            FUZZ_CHECK(sms.from[0] != '-');
            FUZZ_CHECK(strnlen(command.get(), FARCALL_COMMAND_SIZE) < FARCALL_COMMAND_SIZE);
        } else {
            FUZZ_CHECK(reason != nullptr);
        }
    }

    // The signal path: the payload names the file, and may carry more bytes
    // after the name's terminator or none at all.
    std::string payload = message_path;
    uint8_t form = in.u8();
    if (form & 1) payload += '\0';
    if (form & 2) {
        std::vector<uint8_t> tail = in.chunk(64);
        payload.append(tail.begin(), tail.end());
    }
    const char *subject = (form & 4) ? "net_sms.receive" : "net_sms.received";
    on_sms_signal(fakebus::conn(), subject, payload.data(), unsigned(payload.size()));
    for (at_job_t *job = job_queue; job; job = job->next) {
        FUZZ_CHECK(strnlen(job->from, sizeof job->from) <= SMS_FROM_MAX);
        FUZZ_CHECK(std::strncmp(job->command, "AT", 2) == 0);
    }

    free_jobs();
    fakeloop::reset();
    fakebus::reset();
    input = nullptr;
    return 0;
}
