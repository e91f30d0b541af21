// SPDX-License-Identifier: MIT
// Writing a whole file so that nothing half-written is ever seen and nothing
// that is not a plain file is ever replaced. Every file the program writes
// goes through here: the exports of the window and the command line, and the
// simulator's histograms and photon records.
//
// Where the system offers unnamed temporary files (Linux O_TMPFILE, with /proc
// to name one by), the bytes go to one in the destination's folder, which gets
// a name only when complete: a process killed while writing leaves nothing
// behind. Elsewhere a named sibling "<destination>.<hex>.part" is written and
// renamed over the destination; a failure removes it, a kill may leave it.
//
// Rules for the destination, for both ways in:
// - A symbolic link is followed: the file it points to is replaced and the
//   link stays.
// - An existing file keeps its permission bits; a read-only file the user may
//   not write is refused, as opening it for writing would be.
// - Hard links to the old file keep the old content: the new file takes the
//   name, it is not written into the old one.
// Failures throw, leaving any existing file untouched:
//   FileAccessError "{requested}: not a regular file" when it exists and is
//     a device, FIFO, socket or anything else but a regular file or a folder
//     (" (a link to {target})" follows when the requested path is a link);
//   FileAccessError (MissingFileError when a path component is missing)
//     "{destination}: cannot write the file: {platform message}".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace velorin {

// Replaces (or creates) `destination` with `bytes`. The parent folder must exist.
void replace_file_contents(const std::filesystem::path& destination, std::string_view bytes);

// The same for a writer that streams: write (or pwrite) to descriptor(), then
// commit(). Destroyed without commit (a failure, an exception), it discards
// what was written and the destination stays as it was.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::filesystem::path& destination);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    int descriptor() const { return fd_; }
    // The file that is replaced (a symbolic link followed): the one to name in messages.
    const std::filesystem::path& destination() const { return destination_; }
    // Throws the write failure of `error` (an errno) for this destination.
    [[noreturn]] void fail(int error) const;
    // Gives the complete file its name; throws as above.
    void commit();

private:
    void commit_unnamed();
    void commit_named();

    std::filesystem::path destination_;
    std::optional<mode_t> kept_mode_;
    int fd_ = -1;
    std::filesystem::path partial_;  // the named sibling; empty on the unnamed route
    bool committed_ = false;
};

}  // namespace velorin
