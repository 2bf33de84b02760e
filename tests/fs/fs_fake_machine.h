/*
 * Supplies the checks with a made-up machine whose drives, device names and files are plain data
 * that a test can change. The constructor registers the devices with the fake kernel and fills the
 * matching tables; machine() wraps those tables in callbacks, checks() builds the rules on top and
 * view() the file system that applies them. The parts share this one object, so it must outlive
 * what it hands out.
 */
#pragma once
// A small machine for the checks: C: and D: local disks read, E: list-only, F: not in
// the drive list, a network redirector, a volume served by a program (W:).
#include <map>
#include <memory>
#include <string>

#include "fs/checks.h"
#include "fs/view.h"
#include "sys/fake/fake_nt.h"

namespace qn::fs::testing {

inline constexpr const char* kC = "\\Device\\HarddiskVolume1";
inline constexpr const char* kD = "\\Device\\HarddiskVolume2";
inline constexpr const char* kE = "\\Device\\HarddiskVolume5";
inline constexpr const char* kW = "\\Device\\Volume{feed}";
// A second name for D's device, so that it can be reached by volume as well as by letter.
inline constexpr const char* kDVolume = "Volume{d0d0d0d0-0000-0000-0000-000000000002}";

inline constexpr const char* kServedReason =
    "cloud or virtual drive: a volume of a file system served by a program (WinFsp or Dokan); listed, contents "
    "not read so as not to download them (issue #103)";

struct FakeMachine {
    sys::FakeNt nt;
    std::map<std::string, std::string> dos;  // "C:" / "Volume{...}" -> device
    std::vector<DriveFact> drives;
    std::map<std::string, std::string> list_only;  // letter -> reason
    // What the checks are told about the process; nt.wow64 sets the fake kernel's behaviour
    // separately.
    bool wow64 = false;

    FakeMachine() {
        nt.device(kC, "C", 0xC0C0);
        nt.device(kD, "D", 0xD0D0);
        nt.device(kE, "E", 0xE0E0);
        nt.device("\\Device\\HarddiskVolume6", "F", 0xF0F0);
        nt.device(kW, "W", 0x5555);
        nt.device("\\Device\\Mup");
        nt.device(std::string(kD), kDVolume, 0xD0D0);
        dos = {{"C:", kC}, {"D:", kD}, {"E:", kE}, {"F:", "\\Device\\HarddiskVolume6"}, {"W:", kW},
               {kDVolume, kD}, {"Volume{feed}", kW}, {"G:", "\\Device\\Mup\\srv\\share"}};
        // A drive's place here and in list_only must agree: E and W are listed but not read, and
        // list_only holds the reason for each.
        drives = {{"C", true, true, "", kC, "\\\\?\\Volume{c0c0c0c0-0000-0000-0000-000000000001}\\"},
                  {"D", true, true, "", kD, std::string("\\\\?\\") + kDVolume + "\\"},
                  {"E", true, false, "a removable drive", kE, ""},
                  {"F", false, false, "a drive another session mapped", "\\Device\\HarddiskVolume6", ""},
                  {"W", true, false, "", kW, ""}};
        list_only = {{"E", "a removable drive"}, {"W", kServedReason}};
        nt.dir(std::string(kC) + "\\data");
        nt.dir(std::string(kD) + "\\Docs");
    }

    // The callbacks capture this and read the fields when called, so a copied or moved FakeMachine
    // would leave them pointing at the old object.
    Machine machine() {
        Machine m;
        m.nt = &nt;
        m.drives = [this] { return drives; };
        m.list_only_drive = [this](const std::string& letter) -> std::optional<std::string> {
            auto it = list_only.find(letter);
            if (it == list_only.end()) return std::nullopt;
            return it->second;
        };
        m.list_only_volume = [](const std::string&) -> std::optional<std::pair<std::string, std::string>> {
            return std::nullopt;
        };
        m.dos_device = [this](const std::string& name) -> std::optional<std::string> {
            for (const auto& [k, v] : dos) {
                // Device names ignore case in Windows, so both sides are lowered. The cast keeps
                // tolower away from negative values.
                std::string a = k, b = name;
                for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (a == b) return v;
            }
            return std::nullopt;
        };
        m.wow64 = [this] { return wow64; };
        m.windows_root = [] { return std::string("C:\\Windows"); };
        return m;
    }

    std::shared_ptr<Checks> checks() { return std::make_shared<Checks>(machine()); }
    std::shared_ptr<CheckedFS> view() {
        // F is not among the letters shown, and the empty last list means that no drive gets raw
        // volume reads.
        return std::make_shared<CheckedFS>(checks(), std::vector<std::string>{"C", "D", "E", "W"}, noRawReads(),
                                           std::vector<std::string>{});
    }
    static std::string C(const std::string& rest) { return std::string(kC) + "\\" + rest; }
    static std::string D(const std::string& rest) { return std::string(kD) + "\\" + rest; }
};

}  // namespace qn::fs::testing
