// Helpers of the shell unit tests: console capture and a table snapshot
// that puts the process-wide command table back after a test added to it.
#ifndef KES_SHELL_TEST_UTIL_H
#define KES_SHELL_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include "console_capture.h"
#include "vell.h"
#include "vell_cshell.h"

namespace shelltest
{

using testsupport::ConsoleCapture;

// The command table as it was at construction, restored by the destructor.
class TableSnapshot
{
  public:
    TableSnapshot()
        : count_(shell_command_table.count), capacity_(shell_command_table.capacity),
          items_(copy(shell_command_table.items, capacity_))
    {
    }
    ~TableSnapshot()
    {
        free(shell_command_table.items);
        shell_command_table.items = items_;
        shell_command_table.count = count_;
        shell_command_table.capacity = capacity_;
    }
    TableSnapshot(const TableSnapshot &) = delete;
    TableSnapshot &operator=(const TableSnapshot &) = delete;

  private:
    static const shell_command_t **copy(const shell_command_t **items, uint16_t capacity)
    {
        size_t bytes = sizeof(*items) * (capacity ? capacity : 1);
        auto *out = static_cast<const shell_command_t **>(calloc(1, bytes));
        if (capacity) memcpy(out, items, sizeof(*items) * capacity);
        return out;
    }
    uint16_t count_;
    uint16_t capacity_;
    const shell_command_t **items_;
};

// The listing column of a help line.
inline std::string help_line(const std::string &name, const std::string &text)
{
    std::string col = name;
    if (col.size() < 15) col.append(15 - col.size(), ' ');
    return col + ": " + text + "\n";
}

// n columns of width w (left-justified), as the listings print them.
inline std::string pad(const std::string &s, size_t w)
{
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

} // namespace shelltest

#endif
