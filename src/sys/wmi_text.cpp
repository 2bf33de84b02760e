/*
 * Formats a double in exponent form first, then reads the exponent back to choose between that and
 * plain form.
 */
#include <string>

#include "base/text.h"
#include "sys/wmi.h"

namespace qn::sys {

std::string WmiFloatText(double v) {
    std::string e = format_float_go(v, 'e');
    auto at = e.find('e');
    if (at == std::string::npos) return e;  // NaN, infinities
    int exp = std::stoi(e.substr(at + 1));
    return (exp < -4 || exp >= 21) ? e : format_float_go(v, 'f');
}

}  // namespace qn::sys
