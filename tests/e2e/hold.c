/* Holds a file open with no sharing, as Windows holds a registry hive or an event log:
 * hold.exe FILE READY STOP opens FILE (share mode 0), creates READY, and keeps the file
 * open until STOP exists (at most ten minutes). */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE) return 3;
    HANDLE r = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (r == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(r);
    for (int i = 0; i < 6000; ++i) {
        if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
        Sleep(100);
    }
    CloseHandle(h);
    return 0;
}
