/*
 * Keeps one process-wide record of how far the run has got. The setters replace parts of it under
 * one mutex, and progressOf returns a copy made under the same mutex, so a reader gets a
 * consistent snapshot and no reference to shared state.
 */
#include "run/progress.h"

#include <mutex>

#include "base/text.h"

namespace qn::run {
namespace {

std::mutex g_mu;
Progress g_progress;

}  // namespace

void setPhase(const std::string& phase) {
    std::lock_guard lock(g_mu);
    g_progress.phase = phase;
}

void setArtifact(const std::string& name, int index, int count) {
    std::lock_guard lock(g_mu);
    g_progress.artifact = name;
    g_progress.index = index;
    g_progress.count = count;
    // The old text describes a source of the previous artifact; clearing it under the same lock
    // keeps a snapshot from pairing the two.
    g_progress.source.clear();
}

void setSource(int index, int count, const artifacts::Source& source) {
    // Formatted before locking, so the mutex is held just for the move.
    std::string text = format("%d of %d: %s", index, count, sourceDescription(source));
    std::lock_guard lock(g_mu);
    g_progress.source = std::move(text);
}

void resetProgress() {
    std::lock_guard lock(g_mu);
    g_progress = Progress{};
}

Progress progressOf() {
    std::lock_guard lock(g_mu);
    return g_progress;
}

std::string sourceDescription(const artifacts::Source& source) {
    std::vector<std::string> items;
    const auto& a = source.Attributes;
    if (!a.Cmd.empty()) {
        items.push_back(a.Cmd);
        items.insert(items.end(), a.Args.begin(), a.Args.end());
    } else if (!a.Paths.empty()) {
        items = a.Paths;
    } else {
        items = a.Keys;
    }
    std::string d = source.Type;
    for (const auto& i : items) {
        d += ' ';
        d += i;
    }
    constexpr std::size_t kMax = 300;
    if (d.size() > kMax) d = d.substr(0, kMax) + "...";
    return d;
}

}  // namespace qn::run
