#pragma once
// Device-name and text helpers shared by the inventory and the volume asker.
#include <string>
#include <string_view>
#include <vector>

namespace qn::drives {

// ASCII lower case (device and file-system names are compared so).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool startsWithFold(std::string_view s, std::string_view lower_prefix);
std::string join(const std::vector<std::string>& items, std::string_view sep);

// A local disk: "\device\harddisk...", "\device\cdrom...", ... (any case).
bool isDiskDevice(const std::string& device);
// A network redirector, or a path below one.
bool isNetworkDevice(const std::string& device);
// A volume served by a program: "\device\volume{" (any case).
bool isUserModeDevice(const std::string& device);
// A file system Windows mounts itself.
bool isDiskFileSystem(const std::string& file_system);

}  // namespace qn::drives
