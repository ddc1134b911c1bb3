#pragma once
// The file calls of the geo updater that the shared file layer lacks: a rename that never replaces,
// the removal of a whole folder, and a file written piece by piece as a download arrives.
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

// Fails when `to` exists already: the updater always clears the target first, so finding one there
// means something else is at work in the folder.
[[nodiscard]] Result<> rename_path(const Path& from, const Path& to);
// Removes the folder with everything in it; a missing folder is a success. Links and junctions inside
// are removed themselves, never followed.
[[nodiscard]] Result<> delete_tree(const Path& dir);

class FileSink {
public:
    virtual ~FileSink() = default;
    [[nodiscard]] virtual Result<> write(std::string_view bytes) = 0;
    // Closes the file and reports what the system said; the destructor closes quietly.
    [[nodiscard]] virtual Result<> close() = 0;
};
// Creates the file (or empties an existing one) for writing.
[[nodiscard]] Result<std::unique_ptr<FileSink>> create_file_sink(const Path& file);
