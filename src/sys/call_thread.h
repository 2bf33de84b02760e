#pragma once
// One dedicated thread that serves calls one at a time, for calls that must run on a
// thread prepared in a way that cannot be undone per call (WOW64's file-system
// redirection is turned off per thread). The thread starts on first need, runs the setup
// once, and then takes submitted calls from a queue in order; each caller waits for its
// own call. A setup that fails (returns false or throws) leaves no thread serving, for
// good. An exception thrown by a served call is raised again in the caller's thread.
//
// The thread lives for the process: it is never joined. Destroying the object
// only tells the thread to end once its queue is empty.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qn::sys {

class CallThread {
public:
    explicit CallThread(std::function<bool()> setup);
    ~CallThread();
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    // Starts the thread when needed and waits for its setup: whether it serves.
    bool ready();

    // Runs `task` on the thread and waits for it. False when the thread does not serve
    // (the task is not run). A call made from a served call runs at once, in place.
    bool run(const std::function<void()>& task);

    // `fn`'s result, or nothing when the thread does not serve.
    template <class F>
    std::optional<std::invoke_result_t<F&>> call(F&& fn) {
        std::optional<std::invoke_result_t<F&>> out;
        if (!run([&] { out.emplace(fn()); })) return std::nullopt;
        return out;
    }

    // Calls submitted and not yet started.
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qn::sys
