// Reading of a received message file: a header of "key value" lines, an
// empty line, then the body, of which only the first line is kept.
#include "sms.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kes_owners.h"

namespace
{

// A line of at most this many characters, line end included, ends the
// header (an empty line, LF or CR LF).
constexpr size_t kHeaderEndMax = 2;

const char kWordDelims[] = " \r\n";
const char kLineEnds[] = "\r\n";

using kes::FilePtr;

// Opens path for reading only when it is a regular file of at most
// SMS_FILE_MAX bytes, without blocking on a FIFO or a device node and
// without following a symbolic link in its last part: the path comes from
// another process, and whatever it names is decided before a byte is read.
FilePtr open_message_file(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > SMS_FILE_MAX) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    return FilePtr(f);
}

// Reads the next piece of at most SMS_LINE_SIZE - 1 bytes, up to and
// including a line feed; a longer line comes in several pieces, so memory
// stays bounded whatever the file holds. Returns the bytes read (0 at the
// end of the file) and terminates the piece. The count, not strlen, is the
// piece's length: a NUL byte inside a line must not make it look short.
size_t read_piece(FILE *f, char *line)
{
    size_t n = 0;
    while (n < SMS_LINE_SIZE - 1) {
        int c = std::getc(f);
        if (c == EOF) break;
        line[n++] = char(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

// strtok_r without the shared state: the next word of *cursor ended by one
// of delims, or null when only delimiters remain.
char *next_word(char **cursor, const char *delims)
{
    char *p = *cursor + std::strspn(*cursor, delims);
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *end = p + std::strcspn(p, delims);
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return p;
}

} // namespace

extern "C" void parse_sms_time(struct tm *time, char **cursor)
{
    char *text = next_word(cursor, kLineEnds);
    if (!text) return;
    std::memset(time, 0, sizeof *time);
    // A text that is no time is no error; the field just holds no valid time.
    (void)::strptime(text, "%y-%m-%d %H:%M:%S", time);
}

extern "C" int parse_sms(const char *path, sms_t *sms)
{
    std::memset(sms, 0, sizeof *sms);
    if (!path) return SMS_PARSE_FAILED;
    FilePtr file = open_message_file(path);
    if (!file) return SMS_PARSE_FAILED;

    char line[SMS_LINE_SIZE];
    for (;;) {
        size_t len = read_piece(file.get(), line);
        if (len == 0) return SMS_PARSE_FAILED;
        if (len <= kHeaderEndMax) {
            len = read_piece(file.get(), line);
            if (len == 0) return SMS_PARSE_FAILED;
            std::memcpy(sms->body, line, len + 1);
            return SMS_PARSE_OK;
        }

        char *cursor = line;
        const char *key = next_word(&cursor, kWordDelims);
        if (!key) return SMS_PARSE_FAILED;
        if (std::strcmp(key, "From:") == 0) {
            const char *number = next_word(&cursor, kWordDelims);
            // strncpy on purpose: the unused part of the kept characters is
            // zero-filled; the bytes beyond SMS_FROM_MAX stay zero from the
            // clearing above, so the field is always terminated.
            if (number) std::strncpy(sms->from, number, SMS_FROM_MAX);
        } else if (std::strcmp(key, "Sent:") == 0) {
            parse_sms_time(&sms->sent, &cursor);
        } else if (std::strcmp(key, "Received:") == 0) {
            parse_sms_time(&sms->received, &cursor);
        }
    }
}

static_assert(SMS_BODY_SIZE >= SMS_LINE_SIZE, "a piece must fit the body");
static_assert(SMS_FROM_MAX < SMS_FROM_SIZE, "from stays terminated");
