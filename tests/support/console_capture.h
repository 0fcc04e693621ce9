// Collects what the code under test prints through the platform console
// (vell_printf, vell_puts) for the life of the object, then puts the previous
// console back (VellConsoleScope). Header only: the tests that use it link the
// platform.
#ifndef KES_TEST_CONSOLE_CAPTURE_H
#define KES_TEST_CONSOLE_CAPTURE_H

#include "vell.h"

#include <string>

namespace testsupport
{

class ConsoleCapture
{
  public:
    ConsoleCapture() : scope_(&ConsoleCapture::write, this) {}
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // Everything printed since the last take().
    std::string take()
    {
        std::string out;
        out.swap(text_);
        return out;
    }
    const std::string &text() const { return text_; }

  private:
    static void write(void *ctx, const char *data, size_t len)
    {
        static_cast<ConsoleCapture *>(ctx)->text_.append(data, len);
    }
    std::string text_;
    VellConsoleScope scope_;
};

} // namespace testsupport

#endif
