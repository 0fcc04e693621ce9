// The assertion form of this system. A broken invariant of our own code, or
// memory that cannot be had, ends the program with the message
// "*** ASSERT in <source> at <site>\n" (VELL_ASSERT_FMT) through the
// platform's fatal stop vell_panic (vell.h), which runs the at-fatal
// functions and never returns. Input from another process is never asserted
// on; it is checked and refused.
//
// Every call names its source and its site from kes_assert_sites.h. Header
// only: the panic operation comes from the platform the program links.
#ifndef KES_BASE_ASSERT_H
#define KES_BASE_ASSERT_H

#include "kes_assert_sites.h"
#include "vell.h"

namespace kes
{

// Stops the program with the assertion message of source and site.
[[noreturn]] inline void assert_fail(const char *source, int site)
{
    vell_panic(VELL_ASSERT_FMT, source, site);
}

// Stops the program as assert_fail does unless ok holds.
inline void assert_that(bool ok, const char *source, int site)
{
    if (!ok) assert_fail(source, site);
}

} // namespace kes

#endif
