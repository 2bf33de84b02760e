#include <execinfo.h>

#include <cstdlib>

#include "sys/stack.h"

namespace qn::sys {

std::string stack_trace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 1; i < n; ++i) {
        out += "  ";
        out += names ? names[i] : "?";
        out += '\n';
    }
    std::free(names);
    return out;
}

}  // namespace qn::sys
