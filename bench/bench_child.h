// A helper process of a benchmark program: started with its standard output
// on a pipe, waited for until it prints a line, killed and reaped at the end.
#ifndef KES_BENCH_CHILD_H
#define KES_BENCH_CHILD_H

#include <string>
#include <vector>

namespace kesbench
{

class Child
{
  public:
    // argv[0] is looked up in the folder of this program first, then in PATH.
    explicit Child(const std::vector<std::string> &argv);
    ~Child(); // SIGTERM, then reaped
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // True once the output holds text, false after deadline_ms or at its end.
    bool wait_for(const std::string &text, int deadline_ms = 10000);
    const std::string &output() const { return out_; }

  private:
    int pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// The folder of the running program.
std::string self_dir();

} // namespace kesbench

#endif
