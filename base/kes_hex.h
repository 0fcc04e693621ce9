// Hex digits. Header only.
#ifndef KES_BASE_HEX_H
#define KES_BASE_HEX_H

namespace kes
{

// The value of one hex digit ('0'-'9', 'a'-'f', 'A'-'F'), or kNotHex for any
// other character.
constexpr int kNotHex = -1;
constexpr int hex_digit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : kNotHex;
}

// The byte of the two hex digits at text, or kNotHex when they are not two
// hex digits. The second character is read only when the first is a digit,
// so a text that ends (its terminator) after the first is not read past.
constexpr int hex_byte(const char *text)
{
    return hex_digit(text[0]) == kNotHex   ? kNotHex
           : hex_digit(text[1]) == kNotHex ? kNotHex
                                           : hex_digit(text[0]) * 16 + hex_digit(text[1]);
}

} // namespace kes

#endif
