/* A command for the runner's tests. Each argument is one step, in order:
 *   out:N    writes N bytes of 'o' to stdout      err:N   N bytes of 'e' to stderr
 *   sleep:S  sleeps S seconds                     sjis    writes Shift-JIS text to stdout
 *   child:F  starts itself with "mark:F sleep:600" and waits for it
 *   mark:F   creates file F (the grandchild says it runs)
 *   exit:C   ends with status C                   stdin is never read. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void put(HANDLE h, char c, long n) {
    char buf[65536];
    memset(buf, c, sizeof buf);
    while (n > 0) {
        DWORD k = n > (long)sizeof buf ? (DWORD)sizeof buf : (DWORD)n, w = 0;
        if (!WriteFile(h, buf, k, &w, NULL)) return;
        n -= (long)w;
    }
}

int wmain(int argc, wchar_t** argv) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    for (int i = 1; i < argc; ++i) {
        wchar_t* a = argv[i];
        if (wcsncmp(a, L"out:", 4) == 0) put(out, 'o', wcstol(a + 4, NULL, 10));
        else if (wcsncmp(a, L"err:", 4) == 0) put(err, 'e', wcstol(a + 4, NULL, 10));
        else if (wcsncmp(a, L"sleep:", 6) == 0) Sleep((DWORD)wcstol(a + 6, NULL, 10) * 1000);
        else if (wcscmp(a, L"sjis") == 0) {
            /* "日本語テキスト" in code page 932, then a line end. */
            static const unsigned char text[] = {0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea, 0x83, 0x65, 0x83,
                                                 0x4c, 0x83, 0x58, 0x83, 0x67, 0x0d, 0x0a};
            DWORD w = 0;
            WriteFile(out, text, sizeof text, &w, NULL);
        } else if (wcsncmp(a, L"mark:", 5) == 0) {
            HANDLE f = CreateFileW(a + 5, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        } else if (wcsncmp(a, L"child:", 6) == 0) {
            wchar_t self[MAX_PATH], line[2 * MAX_PATH + 64];
            GetModuleFileNameW(NULL, self, MAX_PATH);
            _snwprintf(line, sizeof line / sizeof line[0], L"\"%ls\" \"mark:%ls\" sleep:600", self, a + 6);
            STARTUPINFOW si;
            PROCESS_INFORMATION pi;
            memset(&si, 0, sizeof si);
            si.cb = sizeof si;
            if (!CreateProcessW(self, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 9;
            WaitForSingleObject(pi.hProcess, INFINITE);
        } else if (wcsncmp(a, L"exit:", 5) == 0) {
            return (int)wcstol(a + 5, NULL, 10);
        }
    }
    return 0;
}
