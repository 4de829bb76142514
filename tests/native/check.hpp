#pragma once

// The one assertion of the native checks: CHECK(cond) reports a failed
// condition with its line on stderr and counts it; a check program returns
// non-zero when failures() is not 0 at the end.
#include <cstdio>

namespace native_check {

inline int& failures() {
    static int count = 0;
    return count;
}

inline void check(bool ok, const char* what, int line) {
    if (!ok) {
        std::fprintf(stderr, "line %d: %s\n", line, what);
        ++failures();
    }
}

}  // namespace native_check

#define CHECK(cond) native_check::check((cond), #cond, __LINE__)
