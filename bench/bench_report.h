// The common main of the benchmark programs: Google Benchmark's console
// output, and with --kes_out=FILE also one line per result in FILE, which
// scripts/bench.sh turns into its table:
//   <name> <ns per iteration> [<counter>=<value> ...]
// With repetitions only the median is written.
#ifndef KES_BENCH_REPORT_H
#define KES_BENCH_REPORT_H

#include <benchmark/benchmark.h>

namespace kesbench
{

// Runs the registered benchmarks; returns the exit status of the program.
int run_main(int argc, char **argv);

// The environment variable name, or the program ends with a message.
const char *need_env(const char *name);

} // namespace kesbench

#define KES_BENCH_MAIN()                                                                           \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return kesbench::run_main(argc, argv);                                                     \
    }

#endif
