// SPDX-License-Identifier: MIT
// Writing a whole file so that nothing half-written is ever seen and nothing
// that is not a plain file is ever replaced. Every export of the window and
// the command line writes through here.
//
// Where the system offers unnamed temporary files (Linux O_TMPFILE), the bytes
// go to one in the destination's folder, which gets a name only when complete:
// a process killed while writing leaves nothing behind. Elsewhere a named
// sibling "<destination>.<hex>.part" is written and renamed over the
// destination; a failure removes it, a kill may leave it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::backend {

// Replaces (or creates) `destination` with `bytes`. The parent folder must
// exist. A destination that is a symbolic link is followed: the file it points
// to is replaced and the link stays. An existing destination keeps its
// permission bits (a read-only file the user may not write is refused, as
// opening it for writing would be). Hard links to the old file keep the old
// content: the new file takes the name, it is not written into the old one.
// Throws, leaving any existing file untouched:
//   FileAccessError "{destination}: not a regular file" when it exists and is
//     a device, FIFO, socket or anything else but a regular file or a folder;
//   FileAccessError (MissingFileError when a path component is missing)
//     "{destination}: cannot write the file: {platform message}".
void replace_file_contents(const std::filesystem::path& destination, std::string_view bytes);

// Creates `folder` and every missing folder above it; existing ones are fine.
// Throws FileAccessError "{folder}: cannot create the folder: {platform message}".
void create_folders(const std::filesystem::path& folder);

// One output of a command, for output_destinations: the label that names it in
// messages (an option such as "--out"), the path as given, and the writer's
// rule that turns it into the file written (e.g. result_archive_path).
struct OutputRequest {
    std::string label;
    std::filesystem::path given;
    std::filesystem::path (*destination)(const std::filesystem::path&);
};

// The files the outputs of one command will write, in order, after checking
// them before anything is written. Throws InvalidValueError
//   "{label}: the output path is empty" for an empty path;
//   "{label} and {other label} name the same file: {destination}" when two
//     outputs would write one file (the same path after the writers' rules and
//     link resolution, or two names of one existing file);
// and FileAccessError "{destination}: not a regular file" for an existing
// destination that is neither a regular file nor (then refused by the writer)
// a folder. Plus whatever a writer's path rule throws.
std::vector<std::filesystem::path> output_destinations(const std::vector<OutputRequest>& outputs);

}  // namespace velorin::backend
