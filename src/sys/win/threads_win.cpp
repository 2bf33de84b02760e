// A thread's handle is signalled once the thread has left the system; until then its exit
// may still be waiting (on the loader lock, for one).
#include <windows.h>

#include <pthread.h>

#include "sys/unjoined.h"

namespace qn::sys {

bool threadHasLeft(std::thread& t) {
    if (!t.joinable()) return false;
    HANDLE h = static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
    return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

}  // namespace qn::sys
