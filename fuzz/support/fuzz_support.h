// Shared pieces of the fuzz targets: the entry points every target defines,
// the check that stops a run on a broken property, and the set-up that makes
// the platform's fatal stop visible to the fuzzer.
#ifndef KES_FUZZ_SUPPORT_H
#define KES_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Called first from every target's LLVMFuzzerInitialize: logs go to
// standard error instead of the system log, and a platform panic (which ends
// the process with _exit, invisible to the fuzzer) becomes an abort, which
// the fuzzer reports with its input.
void fuzz_support_init();

// Stops the run with an abort after reporting what broke and where.
[[noreturn]] void fuzz_fail(const char *what, const char *file, int line);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) fuzz_fail(#cond, __FILE__, __LINE__);                                         \
    } while (0)

#endif
