/*
 * Renders byte counts for messages: size_with_count takes its text from ByteSize::String and adds
 * the exact count when a unit was used.
 */
#include "base/bytesize.h"

namespace qn {

std::string ByteSize::String() const {
    // Zero divides evenly by every unit, so without this test it would print as 0 GB.
    if (value > 0) {
        static constexpr struct { std::int64_t size; const char* name; } units[] = {
            {GB, "GB"}, {MB, "MB"}, {KB, "KB"}};
        for (const auto& u : units) {
            if (value % u.size == 0) {
                return std::to_string(value / u.size) + " " + u.name;
            }
        }
    }
    return std::to_string(value) + " bytes";
}

std::string size_with_count(std::int64_t n) {
    std::string text = ByteSize(n).String();
    // A text that is already the plain count is not repeated.
    if (text.ends_with(" bytes")) return text;
    return text + " (" + std::to_string(n) + " bytes)";
}

}  // namespace qn
