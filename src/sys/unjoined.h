#pragma once
// Threads that nobody waits for: a query or a wait that may never return keeps its
// thread, never its caller.
//
// They are not detached (but for a start that cannot have the list of them within a second,
// when its holder faulted, say). winpthreads puts an ending detached thread's record back in
// its pool while that thread is still on its way out, and a thread started in that moment
// can be left never running: under a loaded Wine one start in a few hundred waited more
// than 20 s, and a task that never starts reads as a hung query, a command killed at its
// time-out or WMI timing out. The library is the same on Windows. A thread here stays
// joinable; it is joined by a later start once it has said it is done and has left the
// system, and the ones still running at exit are left as they are (the list is never
// destroyed).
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

// Threads started by runUnjoined and not yet done (or not yet gone), and the kept ones.
std::size_t unjoinedThreads();

// Platform part (sys/win, sys/posix): whether a thread has left the system, so that
// joining it returns at once.
bool threadHasLeft(std::thread& t);

}  // namespace qn::sys
