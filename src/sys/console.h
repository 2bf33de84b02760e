#pragma once
// The console the program was started in: its input handle and input mode, so the
// run can turn QuickEdit off (a click in the window would otherwise freeze output).
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qn::sys {

class Console {
public:
    using Handle = std::uintptr_t;
    virtual ~Console() = default;
    // The standard-input handle, or nothing when there is none.
    virtual std::optional<Handle> stdin_handle() = 0;
    virtual Result<std::uint32_t> get_mode(Handle h) = 0;
    virtual Status set_mode(Handle h, std::uint32_t mode) = 0;
    // Ctrl-C and Ctrl-Break call `on_interrupt` (from a system thread) instead of ending
    // the process; other console events keep their default handling. Stays installed
    // for the rest of the process; a later call replaces the callback.
    virtual void watch_interrupts(std::function<void()> on_interrupt) = 0;
};

Console& console();
void set_console(Console* c);  // nullptr restores the real one

}  // namespace qn::sys
