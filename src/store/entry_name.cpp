/*
 * Decides whether a name may become an archive entry. Rules on the whole name run first, then the
 * name is walked one path element at a time, and the first broken rule ends the check with an
 * error that quotes the name and carries one shared identity.
 */
#include "store/entry_name.h"

#include "base/text.h"

namespace qn::store {
namespace {

Status refused(std::string_view name, std::string_view rule) {
    return fail(Error(format("archive entry name %q refused: %s", name, rule)).with_identity(err_entry_name_refused()));
}

// Also true for an empty element, but check_entry_name has refused that before it asks.
bool dots_and_spaces(std::string_view element) {
    return element.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

const Error& err_entry_name_refused() {
    static const Error e = Error::named("archive entry name refused");
    return e;
}

Status check_entry_name(std::string_view name) {
    if (name.empty()) return refused(name, "the name is empty");
    if (name.front() == '/') return refused(name, "it starts with \"/\" or \"\\\", an absolute path");
    if (name.find('\0') != std::string_view::npos) {
        return refused(name, "it holds a NUL byte, where an extractor may end the name");
    }
    std::size_t from = 0;
    // For "a/b/" the elements are "a", "b" and an empty one: after the last slash from is 4, equal
    // to the size, where substr still yields an empty view, so a trailing slash is refused.
    for (;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view element =
            name.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (element.empty()) return refused(name, "it has an empty path element");
        // Tested before dots_and_spaces, which would match these too and give the less exact
        // message.
        if (element == "." || element == "..") {
            return refused(name,
                           format("path element %q is a relative step, which an extractor may follow out of its folder",
                                  element));
        }
        if (dots_and_spaces(element)) {
            return refused(name, format("path element %q is made only of dots and spaces, which Windows may trim to "
                                        "\".\", \"..\" or nothing",
                                        element));
        }
        if (element.find(':') != std::string_view::npos) {
            return refused(name, format("path element %q holds \":\", which Windows reads as a drive or a named "
                                        "stream",
                                        element));
        }
        if (slash == std::string_view::npos) return ok();
        from = slash + 1;
    }
}

}  // namespace qn::store
