// The archive's file and the log file through the Win32 file calls, under Wine: the
// system's wording and code in errors, handles that are not inherited, share modes.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf.h"
#include "run/log.h"
#include "store/zip/file.h"
#include "sys/win/win_error.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, named after the process id and the test, so tests
// neither see each other's files nor meet in parallel processes.
class WinFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn-winfile-" + std::to_string(GetCurrentProcessId()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would bring old files into the
        // test. This overload throws on failure, which fails the test before it starts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Comes before the removal: Windows does not delete a file while a handle that does not
        // share deletion is open on it, and a test that failed early may have left the log open.
        logging::reset_logging();
        std::error_code ec;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not fail a test that passed.
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Every handle of this process that refers to the file at `path`.
std::vector<HANDLE> handles_to(const std::string& path) {
    std::vector<HANDLE> found;
    // Asks for attributes only and shares everything, so the probe gets along with whatever share
    // mode the file's holder chose. A file that cannot be opened gives an empty list.
    HANDLE probe = CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return found;
    BY_HANDLE_FILE_INFORMATION want{};
    const bool have = GetFileInformationByHandle(probe, &want);
    // Handle values are multiples of 4, so the loop tries 4, 8 and so on up to 0x1FFC. A handle
    // with a higher value would not be found. Without the probe's own identity there is nothing to
    // compare, and the loop does not run.
    for (std::uintptr_t v = 4; have && v < 0x2000; v += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        // The probe refers to the same file and would count as a hit. GetFileType also weeds out
        // values that are no handle, or that belong to pipes, consoles and the like.
        if (h == probe || GetFileType(h) != FILE_TYPE_DISK) continue;
        BY_HANDLE_FILE_INFORMATION got{};
        if (!GetFileInformationByHandle(h, &got)) continue;
        // Volume serial number and file index together identify a file on disk, whatever path it
        // was opened by.
        if (got.dwVolumeSerialNumber == want.dwVolumeSerialNumber && got.nFileIndexHigh == want.nFileIndexHigh &&
            got.nFileIndexLow == want.nFileIndexLow) {
            found.push_back(h);
        }
    }
    CloseHandle(probe);
    return found;
}

// A handle that cannot be queried counts as not inheritable, so the tests pass in only handles
// that handles_to has just found open.
bool inheritable(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The Win32 code of opening `path` with `access`, 0 when the open succeeds.
DWORD open_code(const std::string& path, DWORD access) {
    // The call shares reading and writing. Without write sharing it would collide with the
    // archive's own write access, and a violation would say nothing about the share mode that the
    // archive's handle allows.
    HANDLE h = CreateFileW(to_wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

TEST_F(WinFileTest, OpenFailuresCarryTheSystemsTextAndCode) {
    // Windows tells a missing directory (path not found) from a missing file in an existing one
    // (file not found). Both cases are here, and is_not_exist has to hold for either code.
    struct Case {
        bool create;
        std::string name;
        DWORD code;
    } cases[] = {
        {true, "missing\\a.zip", ERROR_PATH_NOT_FOUND},
        {false, "missing\\a.zip", ERROR_PATH_NOT_FOUND},
        {false, "absent.zip", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const std::string p = path(c.name);
        auto f = c.create ? zip::create_file(p) : zip::open_file(p);
        ASSERT_FALSE(f) << p;
        EXPECT_EQ(f.error().message(), "open " + p + ": " + sys::win::error_text(c.code));
        EXPECT_EQ(f.error().win32(), c.code) << f.error().message();
        EXPECT_TRUE(f.error().is_not_exist()) << f.error().message();
    }
}

TEST_F(WinFileTest, TheArchiveIsNotInheritedAndOthersMayOnlyReadIt) {
    const std::string p = path("a.zip");
    auto f = zip::create_file(p);
    ASSERT_TRUE(f) << f.error().message();
    const auto hs = handles_to(p);
    // One handle and no more: a second one on the same file could be inheritable without the next
    // check seeing it.
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_FALSE(inheritable(hs[0]));
    EXPECT_EQ(open_code(p, GENERIC_READ), 0u);
    // The same call succeeds once the archive is closed, below, so the refusal comes from the
    // archive's handle and not from the file's permissions.
    EXPECT_EQ(open_code(p, GENERIC_WRITE), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE((*f)->close());
    EXPECT_TRUE(handles_to(p).empty());
    EXPECT_EQ(open_code(p, GENERIC_WRITE), 0u);
}

TEST_F(WinFileTest, CreatingEmptiesAnExistingArchive) {
    const std::string p = path("a.zip");
    // The longer text has to come first: 21 bytes, then 6. If creating did not empty the file, its
    // size would still be 21 after the second round.
    for (const char* text : {"first version, longer", "second"}) {
        auto f = zip::create_file(p);
        ASSERT_TRUE(f) << f.error().message();
        const std::string_view t(text);
        ASSERT_TRUE((*f)->write({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}).ok());
        ASSERT_TRUE((*f)->close());
        EXPECT_EQ(fs::file_size(p), t.size());
    }
}

TEST_F(WinFileTest, TheLogFileIsNotInherited) {
    const std::string p = path("run.log");
    logging::setup_logging(p);
    ASSERT_TRUE(logging::has_logfile());
    const auto hs = handles_to(p);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_FALSE(inheritable(hs[0]));
    // Closing the log has to release the handle as well, which the empty list then shows.
    logging::close_logging();
    EXPECT_TRUE(handles_to(p).empty());
}

TEST_F(WinFileTest, ALogFileThatCannotBeOpenedIsReportedInTheSystemsWords) {
    std::string err;
    // The first stream's output is dropped and the second's collected in `err`.
    logging::set_streams({[](std::string_view) {}, [&err](std::string_view s) { err += s; }});
    const std::string p = path("missing\\run.log");
    logging::setup_logging(p);
    // The collecting function refers to the local `err`, so it is taken out before the test can
    // end.
    logging::set_streams({});
    EXPECT_FALSE(logging::has_logfile());
    const std::string want =
        ": Could not open logfile open " + p + ": " + sys::win::error_text(ERROR_PATH_NOT_FOUND) + "\n";
    // Only the end of the output is compared, as what stands before it is not fixed here. The size
    // check keeps the subtraction in the next line from wrapping around.
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

}  // namespace
}  // namespace qn
