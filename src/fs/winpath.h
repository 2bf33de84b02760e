#pragma once
// Windows path forms, and the view paths the collector uses for them. Pure text: nothing
// here asks the system.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::fs {

// "C/Windows/x" (leading slashes dropped) -> "C:\Windows\x"; "C" -> "C:\". None for a
// path that does not begin with a drive letter.
std::optional<std::string> windowsOSPath(std::string_view view_path);
// "C:\Windows\x" -> "C/Windows/x" (trailing backslashes dropped); none for other forms.
std::optional<std::string> osToFSPath(std::string_view win_path);

struct WinRoot {
    std::string root;  // ends with "\"
    std::vector<std::string> components;
};
WinRoot splitWinRoot(std::string_view path);
std::string winRoot(std::string_view path);
// The root and all components but the last.
std::string winDir(std::string_view path);
bool isWinRoot(std::string_view path);
// The root joined with the components by "\".
std::string joinParts(const std::string& root, const std::vector<std::string>& components);
// Appends `rel` to `base`: empty parts and "." dropped, ".." removes one component (never
// the root).
std::string joinWin(std::string_view base, std::string_view rel);
// The last component; empty for a root.
std::string winBase(std::string_view path);

// A name Windows would change: a trailing dot or space, or a reserved device name.
bool oddWinName(std::string_view name);
bool oddWinNames(std::string_view path);

// "\\?\GLOBALROOT" before a "\Device\" path, "\\?\" before a drive path.
std::string winQueryPath(std::string_view path);
// Without its stream: cut before the first ":" of the last component, unless that ":" is
// its first character.
std::string streamBase(std::string_view path);
// A "\\?\" prefix before a drive letter removed.
std::string dropLongPrefix(std::string_view path);

bool isDrivePath(std::string_view path);  // "X:\..." or "X:"
bool startsWithFold(std::string_view s, std::string_view lower_prefix);
std::string asciiLower(std::string_view s);

// Device classes (matched in lower case).
bool isDiskDeviceName(std::string_view device);
// The network device matched (lower case), whole or as a prefix followed by "\".
std::optional<std::string> networkDeviceMatch(std::string_view device);
bool isUserModeDeviceName(std::string_view device);
// "\Device\HarddiskN..." with a digit right after: a whole disk.
bool isRawDisk(std::string_view device);
// "\Device\" plus a single name (the device itself), or a raw disk.
bool isRawNTDevice(std::string_view path);

}  // namespace qn::fs
