/*
 * Turns slash-separated view paths into Windows paths, asks sys::Files and translates the answers
 * into doublestar types. ReadDir and Stat answer for the root themselves, since it stands for the
 * drive list and has no Windows path; other paths go through WindowsPath first. Attributes become
 * mode bits in ModeOf, which depends on whether the caller knows the reparse tag: ReadDir does,
 * Stat does not.
 */
#include "plain_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace qn::collector {
namespace {

Error path_error(std::string_view op, std::string_view path, std::string_view text) {
    return Error(std::string(op) + " " + std::string(path) + ": " + std::string(text));
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::chrono::system_clock::time_point time_point_of(Time t) {
    // A zero Time means that no time is known and becomes the default time point, without being
    // converted.
    if (t == Time{}) return {};
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.unix_nanos())));
}

doublestar::FileInfo info_of(const sys::FileAttr& a, std::string name, bool tag_known) {
    doublestar::FileInfo fi;
    fi.name = std::move(name);
    fi.mode = ModeOf(a.attributes, a.reparse_tag, tag_known);
    // Relies on the mode set just above: a directory reports size 0 whatever the file layer gave.
    fi.size = fi.IsDir() ? 0 : a.size;
    fi.mod_time = time_point_of(a.modified);
    fi.sys = a;
    return fi;
}

class PlainFile final : public Reader {
public:
    explicit PlainFile(std::unique_ptr<sys::FileReader> r) : r_(std::move(r)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return r_->read(buf); }

private:
    std::unique_ptr<sys::FileReader> r_;
};

std::string trim_slashes(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

}  // namespace

doublestar::FileMode ModeOf(std::uint32_t attributes, std::uint32_t tag, bool tag_known) {
    bool reparse = (attributes & sys::kFileAttributeReparsePoint) != 0;
    // Without the tag (a stat), every reparse point counts as a link: the cautious side.
    if (reparse && (!tag_known || (tag & sys::kReparseTagNameSurrogate) != 0)) return doublestar::ModeSymlink;
    if ((attributes & sys::kFileAttributeDirectory) != 0) return doublestar::ModeDir | 0555;
    return 0444;
}

std::vector<std::string> DriveLetters(const std::vector<std::string>& drive_strings) {
    std::set<std::string> letters;
    for (const auto& s : drive_strings) {
        // Exactly a letter, a colon and a backslash. The set removes repeats and sorts: "d:\",
        // "C:\", "D:\" give "C", "D".
        if (s.size() == 3 && is_letter(s[0]) && s[1] == ':' && s[2] == '\\') {
            char c = s[0];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            letters.insert(std::string(1, c));
        }
    }
    return {letters.begin(), letters.end()};
}

Result<std::string> PlainWindowsView::WindowsPath(std::string_view view_path) {
    std::string p = trim_slashes(view_path);
    // The root is refused here, so Open on "/" is an error; ReadDir and Stat deal with it before
    // they call this.
    if (p.empty() || p == ".") return fail(path_error("open", view_path, "not a path on a drive"));
    std::size_t slash = p.find('/');
    // Without a slash the position is npos and substr takes the whole string, so "C" passes as a
    // drive, while "CD/x" fails the length check.
    std::string first = p.substr(0, slash);
    if (first.size() != 1 || !is_letter(first[0])) {
        return fail(path_error("open", view_path, "not a path on a drive"));
    }
    std::string out = first + ":\\";
    if (slash != std::string::npos) {
        std::string rest = p.substr(slash + 1);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        out += rest;
    }
    return out;
}

Result<std::vector<doublestar::DirEntry>> PlainWindowsView::ReadDir(std::string_view path) {
    std::vector<doublestar::DirEntry> out;
    std::string p = trim_slashes(path);
    if (p.empty() || p == ".") {
        for (const auto& d : drives_) {
            doublestar::DirEntry e;
            e.name = d;
            e.type = doublestar::ModeDir;
            out.push_back(std::move(e));
        }
        return out;
    }
    // Past the root, a path must begin with a drive letter; QN_TRY hands the error to the caller.
    QN_TRY(auto win, WindowsPath(p));
    QN_TRY(auto items, files_.list_dir(win));
    for (auto& a : items) {
        doublestar::DirEntry e;
        e.name = a.name;
        auto fi = info_of(a, a.name, true);
        // Only the type bits go into the entry; permissions are left to Stat.
        e.type = fi.mode & doublestar::ModeType;
        out.push_back(std::move(e));
    }
    // Sorted by byte value, so results do not depend on the order list_dir gives; upper case comes
    // before lower case.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Result<doublestar::FileInfo> PlainWindowsView::Stat(std::string_view path) {
    std::string p = trim_slashes(path);
    if (p.empty() || p == ".") {
        doublestar::FileInfo fi;
        fi.name = ".";
        fi.mode = doublestar::ModeDir | 0555;
        return fi;
    }
    QN_TRY(auto win, WindowsPath(p));
    std::size_t slash = p.find('/');
    if (slash == std::string::npos) {
        // A drive root: only the listed drives exist in this view.
        std::string letter = p;
        // WindowsPath has succeeded, so p is exactly one letter here. The drive list is upper
        // case, so "c" must be raised to be found.
        if (letter[0] >= 'a' && letter[0] <= 'z') letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
        if (std::find(drives_.begin(), drives_.end(), letter) == drives_.end()) {
            // Marked as not existing, so that a caller can tell an absent drive from a stat that
            // failed.
            return fail(path_error("stat", path, "drive not listed").with_not_exist());
        }
    }
    QN_TRY(auto a, files_.stat(win));
    std::size_t last = p.find_last_of('/');
    // The name is the last part of the path as it was asked for, in the caller's case. The tag is
    // passed as unknown, so a reparse point is reported as a link.
    return info_of(a, last == std::string::npos ? p : p.substr(last + 1), false);
}

Result<std::unique_ptr<Reader>> PlainWindowsView::Open(std::string_view path) {
    QN_TRY(auto win, WindowsPath(path));
    QN_TRY(auto r, files_.open_read(win));
    return std::unique_ptr<Reader>(new PlainFile(std::move(r)));
}

}  // namespace qn::collector
