// Owners of C library resources: malloc blocks and stdio streams. Header only.
#ifndef KES_BASE_OWNERS_H
#define KES_BASE_OWNERS_H

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kes
{

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// Owns a block from malloc, calloc or realloc (or a C call documented to
// return one) and frees it with free().
template <typename T> using FreePtr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
// Owns a stream from fopen or fdopen and closes it with fclose(); the close
// result is lost, so a writer that must know it calls fclose on release().
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace kes

#endif
