// The installer's helper for the end-to-end tests; it does from inside Wine what a Linux test cannot.
//   kelpa_setup_bench shortcut LINK        prints the link's target and working folder, one a line
//   kelpa_setup_bench temp                 prints the temporary folder as the system reports it
//   kelpa_setup_bench linger READY STOP    plays a running client: writes its process id to READY,
//                                          then waits (at most two minutes) until STOP exists
//   kelpa_setup_bench --cli disconnect     what the installer asks a running client: appends the
//                                          arguments to fake-client-calls.txt beside the program
#include <windows.h>
// The shell link interfaces build on top of windows.h.
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) {
        ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    }
    return out;
}

int read_shortcut(const wchar_t* path) {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link)))) {
        return 3;
    }
    IPersistFile* file = nullptr;
    int rc = 4;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t target[MAX_PATH] = L"";
        wchar_t dir[MAX_PATH] = L"";
        wchar_t args[MAX_PATH] = L"";
        if (SUCCEEDED(file->Load(path, STGM_READ)) &&
            SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
            SUCCEEDED(link->GetWorkingDirectory(dir, MAX_PATH)) &&
            SUCCEEDED(link->GetArguments(args, MAX_PATH))) {
            std::printf("target=%s\nworkdir=%s\nargs=%s\n", utf8(target).c_str(), utf8(dir).c_str(),
                        utf8(args).c_str());
            rc = 0;
        }
        file->Release();
    }
    link->Release();
    return rc;
}

int linger(const wchar_t* ready, const wchar_t* stop) {
    HANDLE h = ::CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 2;
    }
    std::string pid = std::to_string(::GetCurrentProcessId());
    DWORD n = 0;
    ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
    ::CloseHandle(h);
    for (int i = 0; i < 2400 && ::GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES; ++i) {
        ::Sleep(50);
    }
    return 0;
}

int record_call(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return 2;
    }
    std::wstring log(self, n);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"fake-client-calls.txt";
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += ' ';
        }
        line += utf8(argv[i]);
    }
    line += "\n";
    HANDLE h =
        ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    if (argc == 3 && verb == L"shortcut") {
        return read_shortcut(argv[2]);
    }
    if (argc == 2 && verb == L"temp") {
        wchar_t buf[MAX_PATH + 1];
        DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        if (n == 0 || n > MAX_PATH) {
            return 2;
        }
        std::printf("%s\n", utf8(buf).c_str());
        return 0;
    }
    if (argc == 4 && verb == L"linger") {
        return linger(argv[2], argv[3]);
    }
    if (argc > 1 && verb == L"--cli") {
        return record_call(argc, argv);
    }
    return 1;
}
