#pragma once
// WQL queries of the local WMI service through COM automation, and the token's elevation.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {

// A failing COM call: its HRESULT (the exception's own code when the call raised one).
struct ComError {
    std::uint32_t hresult = 0;
};

// One result object: property name -> value as text.
using WmiRow = std::map<std::string, std::string>;

class Wmi {
public:
    virtual ~Wmi() = default;
    // Runs on the calling thread (COM is initialised and ended on it); errors of COM calls
    // carry a ComError payload.
    virtual Result<std::vector<WmiRow>> query(const std::string& wql) = 0;
    // Whether the process token is elevated; an error when it cannot be read.
    virtual Result<bool> token_elevated() = 0;
};

// A floating point value as WMI rows hold it: the shortest text that reads back, in exponent
// form when the decimal exponent is below -4 or at least 21.
std::string WmiFloatText(double v);

Wmi& wmi();
void set_wmi(Wmi* w);  // nullptr restores the real one

}  // namespace qn::sys
