// A small VT100 screen for the tests: feed it what a program wrote to its
// terminal and read back the rows and the cursor, as a VT100-family
// terminal (xterm and the like) would show them. It knows what the line
// editor sends: UTF-8 text with wide and combining characters, CR, LF, BS,
// BEL, and CSI A B C D H (cursor moves), P (delete characters), K and J (erase
// to the end of the row or screen; 2J the whole screen), 4h and 4l (insert mode). A row filled to
// the last column leaves the cursor waiting there until the next character
// (deferred wrap); a move or CR ends the wait. Other sequences are ignored.
#ifndef KES_TEST_VT100_SCREEN_H
#define KES_TEST_VT100_SCREEN_H

#include <string>
#include <vector>

namespace testsupport
{

class Vt100Screen
{
  public:
    Vt100Screen(int rows, int cols);
    void feed(const std::string &bytes);
    // A terminal that does not wrap its rows again: rows are cut or padded,
    // the cursor kept on its row.
    void resize(int cols);
    // The rows from the top, trailing blanks cut; trailing empty rows
    // dropped.
    std::vector<std::string> rows() const;
    int cursor_row() const { return row_; }
    int cursor_col() const { return col_; }
    int bells() const { return bells_; }
    // Rows and cursor in one text, for a failure message.
    std::string dump() const;

  private:
    void put(const std::string &glyph, int width);
    void csi(char final);
    void line_feed();
    int rows_;
    int cols_;
    // One cell: the character's bytes, "" for the second half of a wide one.
    std::vector<std::vector<std::string>> cells_;
    int row_ = 0;
    int col_ = 0;
    bool wrap_due_ = false;
    bool insert_ = false;
    int bells_ = 0;
    std::string pending_; // an escape sequence or UTF-8 character so far
};

} // namespace testsupport

#endif
