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

// The byte of two hex digits hi and lo, or kNotHex when either is none.
constexpr int hex_byte(char hi, char lo)
{
    return hex_digit(hi) == kNotHex || hex_digit(lo) == kNotHex
               ? kNotHex
               : hex_digit(hi) * 16 + hex_digit(lo);
}

} // namespace kes

#endif
