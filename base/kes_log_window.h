// A bound on how many lines a program logs about one kind of event: at
// most `lines` lines in each window of `seconds`; the events past it are
// counted, and the count is told once, with the first event of a later
// window. Used where outside callers can cause a log line each (refused
// senders, refused users), so that they cannot flood the log.
#pragma once

#include "vell.h"

#include <ctime>

namespace kes
{

class LogWindow
{
  public:
    LogWindow(int lines, time_t seconds) : lines_(lines), seconds_(seconds) {}

    // One event at `now`. True when it may be logged. *unlogged is set to
    // the number of earlier events that were not logged and have not been
    // told yet (0 when none): the caller logs that count first.
    bool admit(time_t now, int *unlogged)
    {
        *unlogged = 0;
        if (now - window_ >= seconds_) {
            if (count_ > lines_) *unlogged = count_ - lines_;
            window_ = now;
            count_ = 0;
        }
        return ++count_ <= lines_;
    }

    // One event now, its count of earlier unlogged events told first: that
    // count, when there is one, is logged at `level` with `count_format`,
    // whose one conversion is a %d for it. True when the event may be
    // logged.
    bool admit_now(int level, const char *count_format)
    {
        int unlogged = 0;
        bool admitted = admit(std::time(nullptr), &unlogged);
        if (unlogged > 0) vell_slog(level, count_format, unlogged);
        return admitted;
    }

    // The events of this window that were not logged and not told yet, to
    // be told now rather than with a later window's first event (which may
    // never come): the caller logs the count once what they were about has
    // ended. 0 when none; the window's bound on lines stays as it was.
    int take_unlogged()
    {
        if (count_ <= lines_) return 0;
        int n = count_ - lines_;
        count_ = lines_;
        return n;
    }

  private:
    int lines_;
    time_t seconds_;
    time_t window_ = 0;
    int count_ = 0;
};

} // namespace kes
