// What listing one folder costs a Wine process by itself, without quarrion: the folder is read
// through NtQueryDirectoryFile (FileFullDirectoryInformation, 64 KiB pages, as the checked view
// reads it) and nothing of it is kept. Prints the working set and the private bytes before,
// after the listing, after the folder's handle is closed, and after another (small) folder is
// listed. Built and run by wine-listing.sh.
//
//   wine_listing.exe <big folder> <small folder>
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using QueryDirectoryFile = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, int,
                                            BOOLEAN, PUNICODE_STRING, BOOLEAN);
constexpr int kFileFullDirectoryInformation = 2;
constexpr ULONG kPage = 64 * 1024;

void show(const char* at) {
    PROCESS_MEMORY_COUNTERS c{};
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    std::printf("%-34s working set %6.1f MiB  peak %6.1f MiB  private %6.1f MiB\n", at,
                c.WorkingSetSize / 1048576.0, c.PeakWorkingSetSize / 1048576.0, c.PagefileUsage / 1048576.0);
}

// Lists the folder through `h`; the number of entries.
long list(QueryDirectoryFile query, HANDLE h) {
    std::vector<unsigned long long> buf(kPage / sizeof(unsigned long long));
    IO_STATUS_BLOCK io{};
    long n = 0;
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        if (query(h, nullptr, nullptr, nullptr, &io, buf.data(), kPage, kFileFullDirectoryInformation, FALSE,
                  nullptr, restart) != 0) {
            break;
        }
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.data());;) {
            ++n;
            ULONG next = 0;
            std::memcpy(&next, p, sizeof next);
            if (next == 0) break;
            p += next;
        }
    }
    return n;
}

HANDLE open_folder(const char* folder) {
    return CreateFileA(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wine_listing.exe <big folder> <small folder>\n");
        return 2;
    }
    auto query = reinterpret_cast<QueryDirectoryFile>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryDirectoryFile")));
    if (query == nullptr) return 1;
    HANDLE big = open_folder(argv[1]), small = open_folder(argv[2]);
    if (big == INVALID_HANDLE_VALUE || small == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the folders\n");
        return 1;
    }
    show("start");
    const long entries = list(query, big);
    show("big folder listed");
    CloseHandle(big);
    show("its handle closed");
    const long few = list(query, small);
    CloseHandle(small);
    show("a small folder listed after");
    std::printf("entries listed: %ld and %ld (with . and ..)\n", entries, few);
    return entries > 0 ? 0 : 1;
}
