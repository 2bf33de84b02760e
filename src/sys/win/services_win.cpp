/*
 * Reads a service's state and start type, and lists the named pipes. query opens the service
 * manager, then the service, and asks for the state before the configuration; failing to read the
 * configuration is not an error, and start_type then keeps its default. pipe_names walks the pipe
 * namespace like a directory.
 */
#include <windows.h>

#include <vector>

#include "base/utf.h"
#include "sys/services.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

class WinServices final : public Services {
public:
    Result<ServiceReading> query(const std::string& name) override {
        ScHandle scm;
        scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!scm.h) return fail(win::last_error("OpenSCManager"));
        ScHandle svc;
        std::wstring w = to_wide(name);
        svc.h = OpenServiceW(scm.h, w.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
        // Reading the configuration may be denied where the status is not, so the second try asks
        // for less and can still get the state.
        if (!svc.h && GetLastError() == ERROR_ACCESS_DENIED) svc.h = OpenServiceW(scm.h, w.c_str(), SERVICE_QUERY_STATUS);
        if (!svc.h) return fail(win::last_error("OpenService " + name));
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(svc.h, &st)) return fail(win::last_error("QueryServiceStatus"));
        ServiceReading r;
        r.state = st.dwCurrentState;
        // 8192 bytes is the largest size this call needs.
        std::vector<std::uint8_t> buf(8192);
        DWORD needed = 0;
        if (QueryServiceConfigW(svc.h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()),
                                static_cast<DWORD>(buf.size()), &needed)) {
            r.start_type = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data())->dwStartType;
        }
        return r;
    }

    Result<std::vector<std::string>> pipe_names() override {
        WIN32_FIND_DATAW fd{};
        HANDLE h = FindFirstFileW(L"\\\\.\\pipe\\*", &fd);
        if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("FindFirstFile \\\\.\\pipe\\*"));
        std::vector<std::string> out;
        for (;;) {
            out.push_back(from_wide(fd.cFileName));
            if (!FindNextFileW(h, &fd)) {
                // Saved before FindClose, which may change it; only ERROR_NO_MORE_FILES means the
                // list is complete.
                DWORD e = GetLastError();
                FindClose(h);
                if (e == ERROR_NO_MORE_FILES) break;
                return fail(win::error_from(e, "FindNextFile \\\\.\\pipe\\*"));
            }
        }
        return out;
    }
};

}  // namespace

Services& real_services() {
    static WinServices s;
    return s;
}

}  // namespace qn::sys
