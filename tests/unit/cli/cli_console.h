// Captures what the code under test prints through the platform console for
// the life of the object, then puts the previous console back.
#ifndef KES_TEST_CLI_CONSOLE_H
#define KES_TEST_CLI_CONSOLE_H

#include "vell.h"

#include <string>

class ConsoleCapture
{
  public:
    ConsoleCapture()
    {
        vell_console_get(&old_fn_, &old_ctx_);
        vell_console_set(&ConsoleCapture::write, this);
    }
    ~ConsoleCapture() { vell_console_set(old_fn_, old_ctx_); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // Everything printed since the last take().
    std::string take()
    {
        std::string out;
        out.swap(text_);
        return out;
    }

  private:
    static void write(void *ctx, const char *data, size_t len)
    {
        static_cast<ConsoleCapture *>(ctx)->text_.append(data, len);
    }
    vell_console_write_fn old_fn_ = nullptr;
    void *old_ctx_ = nullptr;
    std::string text_;
};

#endif
