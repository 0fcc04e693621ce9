// Reader of one fuzz input: takes numbers, counted chunks and texts off the
// front of the bytes. Every read past the end yields zeros or nothing, so a
// target never has to check the input's length itself.
#ifndef KES_FUZZ_INPUT_H
#define KES_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzInput
{
  public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return uint16_t(u8() | unsigned(u8()) << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }

    // Up to n bytes.
    std::vector<uint8_t> bytes(size_t n)
    {
        if (n > remaining()) n = remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // A chunk whose length (at most max) is the next 16-bit number.
    std::vector<uint8_t> chunk(size_t max = 0xffff)
    {
        size_t n = u16();
        return bytes(n > max ? n % (max + 1) : n);
    }
    // The bytes up to the next zero byte (taken off too) or max bytes.
    std::string text(size_t max)
    {
        std::string out;
        while (!empty() && out.size() < max) {
            char c = char(data_[pos_++]);
            if (c == '\0') break;
            out += c;
        }
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

#endif
