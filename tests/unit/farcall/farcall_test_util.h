// Helpers shared by the farcall tests: the records of the sendsms stand-in's
// log and a message file writer.
#ifndef FARCALL_TEST_UTIL_H
#define FARCALL_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <ostream>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "test_support.h"

namespace farcalltest
{

using testsupport::StderrToFile;

struct SentSms {
    std::string to;
    std::string text;
    bool operator==(const SentSms &o) const { return to == o.to && text == o.text; }
};

inline std::ostream &operator<<(std::ostream &os, const SentSms &s)
{
    return os << "{to=" << s.to << " text=\"" << s.text << "\"}";
}

// How many times what occurs in text.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Reads the records "to=<number> len=<n>\n<n bytes>\n" of the log; a record
// cut short (still being written) ends the list.
inline std::vector<SentSms> read_sendsms_log(const std::string &path)
{
    std::vector<SentSms> out;
    std::string data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.append(buf, n);
        std::fclose(f);
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t eol = data.find('\n', pos);
        if (eol == std::string::npos) break;
        std::string head = data.substr(pos, eol - pos);
        size_t sp = head.rfind(" len=");
        if (head.compare(0, 3, "to=") != 0 || sp == std::string::npos) break;
        size_t len = std::stoul(head.substr(sp + 5));
        if (eol + 1 + len + 1 > data.size()) break;
        out.push_back({head.substr(3, sp - 3), data.substr(eol + 1, len)});
        pos = eol + 1 + len + 1;
    }
    return out;
}

} // namespace farcalltest

#endif
