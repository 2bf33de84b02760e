#pragma once
// Which program file a command runs: only the Windows directories are searched, never the
// inherited PATH, and a 32-bit collector on 64-bit Windows reaches the 64-bit tools.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::commands {

// GetSystemWindowsDirectoryW, else SystemRoot, else "C:\Windows".
std::string WindowsRoot();

// PATHEXT as lower-case extensions (".com", ...); ".COM;.EXE;.BAT;.CMD" when blank.
std::vector<std::string> PathExts(std::string_view pathext);

// Where a start of `path` really lands under WOW64: below Sysnative the same place below
// System32, below System32 (outside the folders Windows does not redirect) below SysWOW64.
std::string Wow64Real(const std::string& path, const std::string& windows_root);

struct LookupFacts {
    std::string windows_root;
    bool wow64 = false;
    std::string pathext;
    std::function<bool(const std::string& path)> is_dir;
    // A plain file (no directory, link, device, pipe or socket), asked with redirection off.
    std::function<bool(const std::string& path)> is_plain_file;
};

// The search directories in order.
std::vector<std::string> SearchDirs(const LookupFacts& facts);

// The full path of a system program; a name with a slash or a drive is used unchecked.
Result<std::string> ResolveCommand(const std::string& name, const LookupFacts& facts);

}  // namespace qn::commands
