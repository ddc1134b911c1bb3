/*
 * Gives a test its own folders and reads back what the client leaves in them. A test creates a
 * ScopedProgramData first, runs client code, then looks at the result with read_text or logged.
 * The folder is passed on through an environment variable of the whole process, so two such
 * objects alive at once would overwrite each other's setting.
 */
#pragma once
// Test helpers: a private temporary folder that also serves as ProgramData, so every folder the
// client uses lands inside it.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "base/folders.h"
#include "base/fs.h"

// On Windows the name is widened character by character, which suits ASCII names; the value is
// converted from UTF-8.
inline void set_test_env(const char* name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(std::wstring(name, name + std::char_traits<char>::length(name)).c_str(),
                              path_from_utf8(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_test_env(const char* name) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(std::wstring(name, name + std::char_traits<char>::length(name)).c_str(),
                              nullptr);
#else
    ::unsetenv(name);
#endif
}

// Owns a folder on disk: the constructor creates it empty and the destructor deletes it with its
// contents. Copying is off because two owners would delete the same folder.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
#ifdef _WIN32
        const auto pid = ::GetCurrentProcessId();
#else
        const auto pid = ::getpid();
#endif
        // The process id keeps parallel test programs apart and the counter keeps objects of one
        // process apart: kelpa-test-4711-0, then kelpa-test-4711-1.
        path_ = std::filesystem::temp_directory_path() /
                ("kelpa-test-" + std::to_string(pid) + "-" + std::to_string(n++));
        // Process ids are reused, so a folder of the same name may be left from an earlier run.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const Path& path() const {
        return path_;
    }

private:
    Path path_;
};

// Points ProgramData at a fresh temporary folder for the lifetime of the object.
class ScopedProgramData {
public:
    ScopedProgramData() { set_test_env("ProgramData", path_to_utf8(dir_.path())); }
    // Runs before dir_ is destroyed, so the variable does not point at a deleted folder.
    ~ScopedProgramData() { unset_test_env("ProgramData"); }
    [[nodiscard]] const Path& root() const { return dir_.path(); }

private:
    TempDir dir_;
};

// A file that cannot be read gives "<missing>", which shows up plainly in a failed comparison.
inline std::string read_text(const Path& p) {
    auto r = read_whole_file(p);
    return r ? *r : std::string("<missing>");
}

inline void write_text(const Path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    (void)replace_file_atomically(p, s);
}

// The messages of the log, each as "LEVEL message", in the order written.
inline std::vector<std::string> logged() {
    std::vector<std::string> out;
    auto names = list_folder(log_dir());
    if (!names) {
        return out;
    }
    for (const auto& name : *names) {
        std::string text = read_text(log_dir() / path_from_utf8(name));
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The last line may lack its newline; it then ends with the text.
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            out.push_back(line.size() > 20 ? line.substr(20) : line);  // drop "YYYY-MM-DD HH:MM:SS "
            start = end + 1;
        }
    }
    return out;
}
