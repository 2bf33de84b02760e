/*
 * Gives each test a machine with one local NTFS system drive, C:, and freshly reset drive and
 * logging state, plus helpers that add more drives to the fake. A test scripts its drives first,
 * then runs the code under test, and reads the outcome through record() and logged(). TearDown
 * undoes what outlives the fixture, ending the running queries before anything they use is reset.
 */
#pragma once
// A machine of scripted drives and volumes, a fake environment and a captured log; the
// volume asker's deadline is shortened so that hung queries cost little.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "drives/asker.h"
#include "drives/inventory.h"
#include "run/log.h"
#include "sys/fake/fake_host.h"
#include "sys/fake/fake_volumes.h"

namespace qn::testing {

using namespace std::chrono_literals;

inline constexpr const char* kGuidC = "\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\";

class DrivesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {},
                              [this](std::string_view s) {
                                  // Pairs with the lock in log(), so that a line written on
                                  // another thread cannot race with a test reading the text.
                                  std::lock_guard lk(log_mu_);
                                  log_ += s;
                              }});
        drives::resetDrives();
        drives::resetLoadedFSDrivers();
        drives::resetErrorPopups();
        drives::SetOwnPaths("", "", "");
        drives::startupVolumes().set_deadline(200ms);
        host.env = {"SystemDrive=C:", "SystemRoot=C:\\Windows"};
        // disk() appends to this list, so it is emptied first to leave C: as the one drive.
        vols.drive_strings.clear();
        disk("C", "\\Device\\HarddiskVolume1", 3, "NTFS", "", kGuidC, 11);
    }
    void TearDown() override {
        // Hung queries end now; their abandoned tasks finish before the fake goes away.
        vols.release_all();
        for (auto& a : drives::startupVolumes().asks()) a->wait_ended(10s);
        // The asker outlives the fixture; without this the short deadline would carry over into
        // later tests.
        drives::startupVolumes().set_deadline(drives::kVolumeDeadline);
        drives::resetDrives();
        drives::SetOwnPaths("", "", "");
        logging::reset_logging();
        // The installed stream captures this fixture, so it must be gone before the fixture is
        // destroyed.
        logging::set_streams({});
    }

    // A drive letter with its device, type and volume.
    void disk(const std::string& letter, const std::string& device, std::uint32_t type, const std::string& fs,
              const std::string& label = "", const std::string& guid = "", std::optional<std::uint32_t> bus = 11) {
        // Appends without looking for duplicates: scripting a letter again lists it twice, which
        // is an error of the drive list, so tests that redefine C: clear the strings first.
        vols.drive_strings.push_back(letter + ":\\");
        // The fake's keys differ by query: "D:" for the DOS device, "D:\" for type, GUID and
        // volume, "\\.\D:" for the bus.
        vols.dos_devices[letter + ":"] = device;
        vols.drive_types[letter + ":\\"] = type;
        // No entry means a volume the mount manager does not know. An empty GUID does not remove
        // an earlier one, so a redefined C: keeps kGuidC.
        if (!guid.empty()) vols.volume_guids[letter + ":\\"] = guid;
        vols.volume_infos[letter + ":\\"] = sys::Volumes::VolumeInformation{fs, label};
        if (bus) vols.bus_types["\\\\.\\" + letter + ":"] = *bus;
    }
    // A drive letter whose device is a virtual disk (bus 15) with one dependency.
    void vhd(const std::string& letter, std::uint32_t flags, const std::string& host_volume,
             const std::string& relative) {
        // Bus 15 is what the records show as file_backed_virtual.
        disk(letter, "\\Device\\HarddiskVolume7", 3, "NTFS", "", "", 15);
        sys::fake::FakeVolumes::Dependency d;
        d.flags = flags;
        d.host_volume = host_volume;
        d.relative_path = relative;
        vols.storage_dependencies["\\\\.\\" + letter + ":"] =
            sys::fake::FakeVolumes::storage_dependency_answer({d}, 0x10000000, sizeof(void*));
    }

    std::optional<drives::driveRecord> record(const std::string& letter) {
        for (auto& r : drives::drivesState()) {
            if (r.drive == letter) return r;
        }
        // No record for the letter; tests assert on the result before they use it.
        return std::nullopt;
    }

    std::string log() {
        // Returns a copy made under the lock, so callers search it without holding the lock.
        std::lock_guard lk(log_mu_);
        return log_;
    }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

    sys::fake::FakeHost host;
    // Declared after host, whose address it takes, so it is destroyed first.
    sys::fake::ScopedHost scoped_host{&host};
    sys::fake::FakeVolumes vols;

private:
    std::mutex log_mu_;
    std::string log_;
};

}  // namespace qn::testing
