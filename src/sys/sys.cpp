#include <atomic>

#include "sys/console.h"
#include "sys/host.h"

namespace qn::sys {

// Each platform supplies the real implementations.
Host& real_host();
Console& real_console();

namespace {
std::atomic<Host*> g_host{nullptr};
std::atomic<Console*> g_console{nullptr};
}  // namespace

Host& host() {
    Host* h = g_host.load();
    return h ? *h : real_host();
}
void set_host(Host* h) { g_host.store(h); }

Console& console() {
    Console* c = g_console.load();
    return c ? *c : real_console();
}
void set_console(Console* c) { g_console.store(c); }

}  // namespace qn::sys
