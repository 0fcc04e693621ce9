/*
 * Gives the benchmark programs a shared main and a second, plain output beside the console's.
 * run_main takes its own option out of the arguments, hands the rest to the library and, if a file
 * was named, passes a LineReporter in place of the default reporter. The library calls ReportRuns
 * with finished results; the base class prints them, then the loop writes its lines.
 */
#include "bench_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kesbench
{

namespace
{

class LineReporter : public benchmark::ConsoleReporter
{
  public:
    explicit LineReporter(FILE *out) : out_(out) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            // A single repetition is skipped because the median aggregate stands for it; an
            // unrepeated run has no aggregate and is written itself.
            if (!aggregate && run.repetitions > 1) continue;
            // Per iteration, in nanoseconds, whatever unit the console shows.
            double ns =
                run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            // For example, 2.5 in microseconds is multiplied by 1e9 / 1e6 and written as 2500.000.
            std::fprintf(out_, "%s %.3f", run.run_name.str().c_str(), ns);
            for (const auto &kv : run.counters)
                std::fprintf(out_, " %s=%.6g", kv.first.c_str(), double(kv.second));
            std::fputc('\n', out_);
        }
        std::fflush(out_);
    }

  private:
    FILE *out_;
};

} // namespace

const char *need_env(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value) {
        std::fprintf(stderr, "%s is not set (scripts/bench.sh sets it)\n", name);
        std::exit(2);
    }
    return value;
}

int run_main(int argc, char **argv)
{
    const char kOut[] = "--kes_out=";
    std::string out_path;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        // Left in args, the option would be reported as unrecognized and end the program with 2.
        if (std::strncmp(argv[i], kOut, sizeof kOut - 1) == 0)
            out_path = argv[i] + sizeof kOut - 1;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    if (out_path.empty()) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        FILE *out = std::fopen(out_path.c_str(), "a");
        if (!out) {
            std::perror(out_path.c_str());
            return 1;
        }
        LineReporter reporter(out);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::fclose(out);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace kesbench
