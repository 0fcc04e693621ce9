// The tests' VT100 screen; see vt100_screen.h.
#include "vt100_screen.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport
{

namespace
{

// A cell holds the whole UTF-8 text of one character. A cell with an empty string is different
// from a blank one: it is the right half of a wide character.
const std::string kBlank = " ";

// Columns of a code point as a terminal with the C.UTF-8 table shows it.
int columns(wchar_t cp)
{
    // Made once and kept for the program's life. uselocale switches the calling thread only, and
    // the previous locale is put back, so the test's own locale stays as it was.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8 == locale_t(0)) return 1;
    locale_t previous = uselocale(utf8);
    int w = wcwidth(cp);
    uselocale(previous);
    // wcwidth gives -1 for a code point it cannot print, counted here as one column; 0 stays 0,
    // which put() takes as a combining mark.
    return w < 0 ? 1 : w;
}

// The code point of a complete UTF-8 character (no checks: the tests' own).
wchar_t decode(const std::string &s)
{
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return c;
    // The mask strips the length bits of the lead byte. For C3 A9 it is 0x7F >> 2 = 0x1F, leaving
    // 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
    wchar_t cp = c & (0x7F >> s.size());
    for (size_t i = 1; i < s.size(); i++)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

size_t utf8_bytes(unsigned char lead)
{
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

} // namespace

Vt100Screen::Vt100Screen(int rows, int cols)
    : rows_(rows), cols_(cols),
      cells_(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(cols), kBlank))
{
}

// Rows are cut or padded at the right and never rewrapped. cols must be at least 1, or the cursor
// column would become -1.
void Vt100Screen::resize(int cols)
{
    for (auto &row : cells_)
        row.resize(static_cast<size_t>(cols), kBlank);
    cols_ = cols;
    col_ = std::min(col_, cols_ - 1);
    wrap_due_ = false;
}

void Vt100Screen::line_feed()
{
    if (row_ + 1 < rows_) {
        row_++;
        return;
    }
    // On the last row the text scrolls instead: the top row is lost and row_ stays. The column is
    // kept in both cases.
    cells_.erase(cells_.begin());
    cells_.emplace_back(static_cast<size_t>(cols_), kBlank);
}

void Vt100Screen::put(const std::string &glyph, int width)
{
    if (width == 0) {
        // A combining mark joins the character before the cursor.
        int c = wrap_due_ ? col_ : col_ - 1;
        // Steps over the empty right half of a wide character, so that the mark lands in the cell
        // that holds its text.
        while (c > 0 && cells_[row_][c].empty())
            c--;
        if (c >= 0) cells_[row_][c] += glyph;
        return;
    }
    // Wrapping is put off until the next character. With 80 columns the 80th leaves col_ at 79
    // with wrap_due_ set, and only the 81st moves to the next row.
    if (wrap_due_ || col_ + width > cols_) {
        if (!wrap_due_ && col_ + width > cols_) {
            // A wide character that does not fit leaves the rest blank.
            for (int c = col_; c < cols_; c++)
                cells_[row_][c] = kBlank;
        }
        wrap_due_ = false;
        col_ = 0;
        line_feed();
    }
    // Taken only after line_feed(), which may erase and add rows and so invalidate an earlier
    // reference.
    auto &row = cells_[row_];
    if (insert_) {
        // Insert mode shifts the rest of the row right; the resize drops what passes the right
        // edge.
        row.insert(row.begin() + col_, static_cast<size_t>(width), kBlank);
        row.resize(static_cast<size_t>(cols_));
    }
    row[col_] = glyph;
    if (width == 2) row[col_ + 1] = "";
    col_ += width;
    if (col_ >= cols_) {
        col_ = cols_ - 1;
        wrap_due_ = true;
    }
}

void Vt100Screen::csi(char final)
{
    // pending_ is ESC '[' parameters final.
    std::string params = pending_.substr(2, pending_.size() - 3);
    bool private_mode = !params.empty() && params[0] == '?';
    // atoi stops at a semicolon, so n is the first parameter only. Missing and 0 look the same,
    // and count turns both into 1 for the moves.
    int n = params.empty() || private_mode ? 0 : std::atoi(params.c_str());
    int count = n == 0 ? 1 : n;
    auto &row = cells_[row_];
    switch (final) {
    case 'A':
        row_ = std::max(0, row_ - count);
        break;
    case 'B':
        row_ = std::min(rows_ - 1, row_ + count);
        break;
    case 'C':
        col_ = std::min(cols_ - 1, col_ + count);
        break;
    case 'D':
        col_ = std::max(0, col_ - count);
        break;
    case 'P':
        row.erase(row.begin() + col_, row.begin() + std::min(cols_, col_ + count));
        row.resize(static_cast<size_t>(cols_), kBlank);
        break;
    case 'K':
        if (n == 0) std::fill(row.begin() + col_, row.end(), kBlank);
        break;
    case 'J':
        if (n == 0) {
            std::fill(row.begin() + col_, row.end(), kBlank);
            for (int r = row_ + 1; r < rows_; r++)
                std::fill(cells_[r].begin(), cells_[r].end(), kBlank);
        } else if (n == 2) {
            for (auto &each : cells_)
                std::fill(each.begin(), each.end(), kBlank);
        }
        break;
    case 'H': {
        // "row;col", each from 1; missing ones are 1.
        size_t semi = params.find(';');
        // For "5;10" this gives r = 5 and c = 10, so row_ 4 and col_ 9; values off the screen are
        // clamped to its edges.
        int r = params.empty() ? 1 : std::atoi(params.c_str());
        int c = semi == std::string::npos ? 1 : std::atoi(params.c_str() + semi + 1);
        row_ = std::min(rows_ - 1, std::max(0, r - 1));
        col_ = std::min(cols_ - 1, std::max(0, c - 1));
        break;
    }
    case 'h':
    case 'l':
        if (!private_mode && n == 4) insert_ = final == 'h';
        return;
    default:
        return;
    }
    // Reached after cursor moves and erasures, which cancel a due wrap; mode changes and unknown
    // sequences return earlier and keep it.
    wrap_due_ = false;
}

void Vt100Screen::feed(const std::string &bytes)
{
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // pending_ outlives the call, so a sequence or character split between two feeds is still
        // completed.
        if (!pending_.empty() && pending_[0] == '\033') {
            pending_ += ch;
            if (pending_.size() == 2 && ch != '[') {
                pending_.clear(); // a two-byte escape: ignored
            } else if (pending_.size() > 2 && c >= 0x40 && c <= 0x7E) {
                // The size test above keeps '[', itself in the final byte range, from ending the
                // sequence. csi() reads pending_, so it is cleared only afterwards.
                csi(ch);
                pending_.clear();
            }
            continue;
        }
        if (!pending_.empty()) {
            pending_ += ch;
            if (pending_.size() == utf8_bytes(static_cast<unsigned char>(pending_[0]))) {
                put(pending_, columns(decode(pending_)));
                pending_.clear();
            }
            continue;
        }
        switch (c) {
        case '\033':
            pending_ = ch;
            break;
        case '\r':
            col_ = 0;
            wrap_due_ = false;
            break;
        case '\n':
            // Moves down without returning to column 0; that takes a '\r'.
            line_feed();
            wrap_due_ = false;
            break;
        case '\b':
            if (col_ > 0) col_--;
            wrap_due_ = false;
            break;
        case '\a':
            bells_++;
            break;
        default:
            if (c >= 0xC0)
                pending_ = ch;
            else if (c >= 0x20 && c != 0x7F)
                put(std::string(1, ch), 1);
            break;
        }
    }
}

std::vector<std::string> Vt100Screen::rows() const
{
    std::vector<std::string> out;
    for (const auto &row : cells_) {
        std::string text;
        for (const auto &cell : row)
            text += cell;
        // For a row of blanks find_last_not_of gives npos, and npos + 1 is 0, so the whole text is
        // erased.
        text.erase(text.find_last_not_of(' ') + 1);
        out.push_back(text);
    }
    // Only empty rows at the end go, so an index still matches its screen row, but the result may
    // be shorter than rows_.
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

std::string Vt100Screen::dump() const
{
    std::string text;
    for (const std::string &row : rows())
        text += "|" + row + "|\n";
    return text + "cursor " + std::to_string(row_) + "," + std::to_string(col_) +
           (wrap_due_ ? " (wrap due)" : "");
}

} // namespace testsupport
