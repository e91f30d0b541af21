// SPDX-License-Identifier: MIT
// Where the outputs of `velorin-cli fit` go, checked before anything is read
// or fitted: no output may be an input (the decays, the IRF, the
// configuration) or another output, and the per-decay names of --out-dir are
// made from a --name template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "laplace_fit_backend/result_tables.h"

namespace velorin::cli {

// A file a command reads or writes, with the label that names it in messages
// ("DECAY", "--irf", "--table").
struct LabelledFile {
    std::string label;
    std::filesystem::path path;
};

// Refuses outputs that would write over an input or over each other: two
// entries are the same file when their paths agree after resolve_path (links
// followed) or when both exist with one device and inode (hard links). Throws
// UsageError "{output label} and {other label} name the same file: {path}"
// (the other being an input, or an output earlier in the list). Reads no file.
void check_outputs_apart(const std::vector<LabelledFile>& inputs, const std::vector<LabelledFile>& outputs);

// Refuses, before any fit, an output that could not be written: an existing
// file the user may not write, or a place where the nearest existing folder
// above it is not a folder the user may write into (missing folders below it
// are created by the writers). Throws FileAccessError "{path}: cannot write the
// file: {reason}", as the writer would once the fit is done.
void check_writable(const std::filesystem::path& destination);

// The default of --name: the decay file's name without its extension.
inline constexpr std::string_view DEFAULT_NAME_TEMPLATE = "{stem}";

// Refuses a --name template that is empty, names a placeholder other than
// {stem}, {parent}, {curve} and {index}, or holds a '/' or a NUL (a name is
// one file name inside --out-dir). Throws UsageError "--name: ...".
void check_name_template(std::string_view name_template);

// The --name template filled in for one decay: {stem} its file name without the
// extension, {parent} the name of its folder, {curve} its curve (from 0),
// {index} its position among the command's decays (from 1). The decay's path
// is resolved first (resolve_path), as the loaders do. The template must have
// passed check_name_template.
std::string expand_name(std::string_view name_template, const std::filesystem::path& decay, std::int64_t curve,
                        std::size_t index);

// The four files --out-dir writes for a decay of this name and fit method, in
// the order archive, traces, populations, distribution.
std::vector<std::filesystem::path> out_dir_files(const std::filesystem::path& out_dir, const std::string& name,
                                                 const std::string& fit_method);

// A text cell of the batch table (the file, the error): the rule every table shares.
using backend::table_text_cell;

}  // namespace velorin::cli
