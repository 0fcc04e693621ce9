// UTF-8 sequences: which bytes begin one, which may follow, and the code
// point of a complete one. Well-formed means no overlong forms, no
// surrogates (U+D800 to U+DFFF) and nothing above U+10FFFF. Header only.
#ifndef KES_BASE_UTF8_H
#define KES_BASE_UTF8_H

#include <stdint.h>

namespace kes
{

// Longest UTF-8 sequence in bytes.
constexpr uint32_t kUtf8Max = 4;

// Bytes of the sequence that lead begins: 1 for ASCII, 2 to 4 for a lead
// byte, 0 for a byte that begins none (a continuation byte, 0xC0, 0xC1 and
// 0xF5 to 0xFF).
constexpr uint32_t utf8_length(unsigned char lead)
{
    return lead < 0x80                    ? 1
           : lead >= 0xC2 && lead <= 0xDF ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}

// Whether byte may stand at position index (1 to length - 1) of the
// sequence that lead begins. The second byte's range is narrower after
// 0xE0 (overlong), 0xED (surrogates), 0xF0 (overlong) and 0xF4 (above
// U+10FFFF).
constexpr bool utf8_follows(unsigned char lead, uint32_t index, unsigned char byte)
{
    return index != 1     ? byte >= 0x80 && byte <= 0xBF
           : lead == 0xE0 ? byte >= 0xA0 && byte <= 0xBF
           : lead == 0xED ? byte >= 0x80 && byte <= 0x9F
           : lead == 0xF0 ? byte >= 0x90 && byte <= 0xBF
           : lead == 0xF4 ? byte >= 0x80 && byte <= 0x8F
                          : byte >= 0x80 && byte <= 0xBF;
}

// Length of the well-formed sequence that starts text[0] and is complete
// within the left bytes (at least 1), or 0.
inline uint32_t utf8_sequence(const unsigned char *text, uint32_t left)
{
    uint32_t need = utf8_length(text[0]);
    if (need == 0 || left < need) return 0;
    for (uint32_t i = 1; i < need; i++)
        if (!utf8_follows(text[0], i, text[i])) return 0;
    return need;
}

// The code point of the well-formed sequence of n bytes at text.
inline uint32_t utf8_decode(const unsigned char *text, uint32_t n)
{
    static const unsigned char kLeadBits[kUtf8Max + 1] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = text[0] & kLeadBits[n];
    for (uint32_t i = 1; i < n; i++)
        cp = (cp << 6) | (text[i] & 0x3Fu);
    return cp;
}

} // namespace kes

#endif
