// The WebDAV Multi-Status answer of a PROPFIND (207): what the listing of
// the settings web service needs from it, taken with libexpat.
//
// An answer is refused whole (false, nothing kept) when it is not
// well-formed XML, carries a document type declaration (no DTD, no entity
// of the answer's own, is ever expanded), nests deeper than
// kMultistatusDepthMax, names more than the caller's entry limit, has an
// href longer than kMultistatusHrefMax bytes, or has no DAV: multistatus
// root. The parser never reads past len bytes and keeps no pointer into the
// text.
#ifndef KES_CONFIG_MULTISTATUS_H
#define KES_CONFIG_MULTISTATUS_H

#include <cstddef>
#include <string>
#include <vector>

// One DAV: response element.
struct MultistatusEntry {
    // The DAV: href text as it came (percent escapes kept).
    std::string href;
    // A DAV: collection element stood in a DAV: resourcetype of a propstat
    // whose status was 2xx (or that had no status).
    bool collection = false;
    // The HTTP status code of the response's own DAV: status, 0 when it had
    // none (it then carries propstats instead).
    int status = 0;
};

// Elements nested deeper than this refuse the answer.
constexpr int kMultistatusDepthMax = 32;
// An href longer than this refuses the answer.
constexpr size_t kMultistatusHrefMax = 4096;

// Parses len bytes of text; on true, entries holds every DAV: response in
// document order. maxEntries bounds how many an answer may name.
bool config_multistatus_parse(const char *text, size_t len, size_t maxEntries,
                              std::vector<MultistatusEntry> *entries);

// The status code of a status line text such as "HTTP/1.1 404 Not Found",
// or 0 when it is not one.
int config_multistatus_status_code(const std::string &statusLine);

#endif
