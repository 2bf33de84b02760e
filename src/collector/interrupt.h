#pragma once
// The process's interrupt state: one flag, a one-shot signal that command runners wait
// on, the process trees to kill when the interrupt comes, and a reader that stops
// reading once it has come. The flag, once set, stays set for the rest of the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "collector/view.h"

namespace qn::collector {

// "not run: the collection was interrupted"
const Error& ErrNotRunInterrupted();

// Sets the flag; the first call also fires the signal. Every call kills the registered
// process trees. Safe from any thread.
void Interrupt();
bool Interrupted();

// Waits until the interrupt comes or the time is up; true when it came.
bool WaitInterrupt(std::chrono::milliseconds timeout);

// A running process tree (the command runner's job object).
class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    virtual void Kill() = 0;
};

// Registers a running tree (killed at once when the interrupt already came); the
// returned function removes it again.
std::function<void()> RegisterRunning(std::shared_ptr<ProcessTree> tree);

// Logs "%s %s: interrupted, %d of %d not collected" and answers true once interrupted.
bool StopForInterrupt(const std::string& type, const std::string& name, std::size_t i, std::size_t n);

// Reads through `inner`, failing with ErrNotRunInterrupted before any read once the
// interrupt has come.
class InterruptReader final : public Reader {
public:
    explicit InterruptReader(Reader& inner) : inner_(inner) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
    std::string ReadVia() const override { return inner_.ReadVia(); }
    std::string ReadViaCheck() const override { return inner_.ReadViaCheck(); }

private:
    Reader& inner_;
};

// Tests only: clears the flag and re-arms the signal.
void ResetInterruptForTests();

}  // namespace qn::collector
