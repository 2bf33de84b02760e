#pragma once
// Threads that nobody waits for: a query or a wait that may never return keeps its
// thread, never its caller.
//
// They are never detached. winpthreads puts an ending detached thread's record back in
// its pool while that thread is still on its way out, and a thread started in that moment
// can be left never running: under a loaded Wine one start in a few hundred waited more
// than 20 s, and a task that never starts reads as a hung query, a command killed at its
// time-out or WMI timing out. The library is the same on Windows. A thread here stays
// joinable; it is joined by a later start once it has said it is done, and the ones still
// running at exit are left as they are (the list is never destroyed).
#include <cstddef>
#include <functional>
#include <thread>

namespace qn::sys {

// Runs `task` on a thread of its own and returns at once. What `task` holds is released
// on that thread before it counts as done. Throws std::system_error as std::thread does.
void runUnjoined(std::function<void()> task);

// Takes a started thread that will not be waited for (one that may still be running).
// It is kept, never joined, for the life of the process. Never throws (for destructors).
void keepUnjoined(std::thread t) noexcept;

// Threads started by runUnjoined and not yet done, and the kept ones.
std::size_t unjoinedThreads();

}  // namespace qn::sys
