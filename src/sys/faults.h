#pragma once
// Hardware faults nobody handles (an access violation, a stack overflow). Instead of the
// process vanishing with its archive open, the fault is handed to a thread made ahead of
// time while the faulting thread is held: that thread can still close the archive.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qn::sys {

// An address in the program: the module that holds it and the offset into that module.
struct CodeAddress {
    std::uintptr_t address = 0;
    std::string module;         // the module's file name without its folder; empty when no module holds it
    std::uintptr_t offset = 0;  // from the module's base
};

struct Fault {
    std::uint32_t code = 0;  // the exception code (0xC0000005 an access violation, 0xC00000FD a stack overflow)
    CodeAddress at;          // the faulting instruction
    // Access violations: what the instruction did (0 read, 1 write, 8 execute) and where.
    bool has_access = false;
    int access = 0;
    std::uintptr_t target = 0;
    // The faulting thread's frames, innermost (the faulting instruction) first; best effort.
    std::vector<CodeAddress> stack;
};

struct FaultWatch {
    // Runs on the thread made ahead of time, never on the faulting thread; it is expected
    // to end the process.
    std::function<void(const Fault&)> on_fault;
    // How long the faulting thread waits for on_fault to end the process. After that (the
    // handler is stuck, say on a lock the faulting thread holds) the faulting thread ends
    // the process itself: it writes `last_words` on standard error and exits with `status`.
    std::chrono::milliseconds give_up{120000};
    int status = 1;
    std::string last_words;
};

// Installs the process-wide fault handling; the first call only, later ones change
// nothing. Answers whether this platform hands faults over at all.
bool watch_faults(FaultWatch watch);

// Keeps stack in reserve on the calling thread for handling its own stack overflow,
// where the system allows it. watch_faults does it for the thread that calls it.
void keep_stack_for_faults();

}  // namespace qn::sys
