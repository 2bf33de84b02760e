#pragma once
// The archive password is a build setting held masked in the program. It is assembled
// only for the moment a key is derived from it and wiped right after; never log it.
#include <cstdint>
#include <functional>
#include <span>

namespace qn {

inline constexpr std::size_t kArchivePasswordSize = 40;

void with_archive_password(const std::function<void(std::span<const std::uint8_t>)>& use);

}  // namespace qn
