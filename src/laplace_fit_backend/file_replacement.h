// SPDX-License-Identifier: MIT
// The outputs of a command: whole files written through the safe replacement
// (common/file_replacement.h), their folders, and the check of all their paths
// before anything is written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_replacement.h"

namespace velorin::backend {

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
// and FileAccessError "{given}: not a regular file" for an existing
// destination that is neither a regular file nor (then refused by the writer)
// a folder (" (a link to {destination})" follows when the given path is a link). Plus whatever a writer's path rule throws.
std::vector<std::filesystem::path> output_destinations(const std::vector<OutputRequest>& outputs);

}  // namespace velorin::backend
