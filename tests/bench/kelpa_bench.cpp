// A small Windows tool for the end-to-end tests: it does from inside Wine what a Linux test cannot.
//   kelpa_bench hold-mutex NAME READY STOP   holds the named mutex until the file STOP exists
//   kelpa_bench attrs PATH                   prints the file attributes of PATH in decimal
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && std::wstring(argv[1]) == L"hold-mutex") {
        HANDLE m = ::CreateMutexW(nullptr, FALSE, argv[2]);
        if (m == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
            return 2;
        }
        HANDLE ready = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ::CloseHandle(ready);
        for (int i = 0; i < 1200 && ::GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++i) {
            ::Sleep(50);
        }
        ::CloseHandle(m);
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"attrs") {
        DWORD a = ::GetFileAttributesW(argv[2]);
        if (a == INVALID_FILE_ATTRIBUTES) {
            return 3;
        }
        std::printf("%lu\n", static_cast<unsigned long>(a));
        return 0;
    }
    return 1;
}
