// Collects what the code under test prints through the platform console
// (vell_printf, vell_puts) for the life of the object, then puts the previous
// console back. Header only: the tests that use it link the platform.
#ifndef KES_TEST_CONSOLE_CAPTURE_H
#define KES_TEST_CONSOLE_CAPTURE_H

#include "vell.h"

#include <string>

namespace testsupport
{

class ConsoleCapture
{
  public:
    ConsoleCapture()
    {
        vell_console_get(&prev_fn_, &prev_ctx_);
        vell_console_set(&ConsoleCapture::write, this);
    }
    ~ConsoleCapture() { vell_console_set(prev_fn_, prev_ctx_); }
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
    vell_console_write_fn prev_fn_ = nullptr;
    void *prev_ctx_ = nullptr;
};

} // namespace testsupport

#endif
