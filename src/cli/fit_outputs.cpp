// SPDX-License-Identifier: MIT
#include "cli/fit_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "cli/config_assembly.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/quoting.h"

namespace fs = std::filesystem;

namespace velorin::cli {

namespace {

// The placeholders that check_name_template accepts, in the same order as the values array in
// expand_name. expand_name puts values[k] in place of PLACEHOLDERS[k], so adding a placeholder
// means extending both lists and the help text in check_name_template.
constexpr std::string_view PLACEHOLDERS[] = {"{stem}", "{parent}", "{curve}", "{index}"};

}  // namespace

// Inputs are claimed before outputs, so each output is compared with every input and with every
// output before it. A repeated input never throws. An output that does not exist yet cannot be
// stat-ed, so it has no device and inode and is matched by its resolved path alone.
void check_outputs_apart(const std::vector<LabelledFile>& inputs, const std::vector<LabelledFile>& outputs) {
    std::map<std::string, const LabelledFile*> by_path;
    std::map<std::pair<dev_t, ino_t>, const LabelledFile*> by_node;
    // Registers one file under its resolved path and, when stat succeeds, under its device and
    // inode. It throws only when the file is an output and something was claimed under either key
    // first.
    const auto claim = [&](const LabelledFile& file, bool is_output) {
        const fs::path resolved = resolve_path(file.path);
        struct stat info {};
        std::optional<std::pair<dev_t, ino_t>> node;
        if (::stat(resolved.c_str(), &info) == 0) node.emplace(info.st_dev, info.st_ino);
        const LabelledFile* earlier = nullptr;
        // A path match is looked for first; the device and inode map is searched only when the
        // path is new. This is how a hard link to an earlier file is caught under a different
        // path.
        if (const auto at = by_path.find(resolved.native()); at != by_path.end()) earlier = at->second;
        else if (node)
            if (const auto at_node = by_node.find(*node); at_node != by_node.end()) earlier = at_node->second;
        // earlier is always the first file claimed under that key, because std::map::emplace never
        // replaces an entry. For example, inputs DECAY and --irf both naming a.txt and an output
        // hard-linked to a.txt give a message naming the output and DECAY.
        if (earlier != nullptr && is_output)
            throw UsageError(format("{} and {} name the same file: {}", file.label, earlier->label,
                                    escaped(resolved.native())));
        // An input named twice (one decay fitted twice) is no clash; the first claim names it.
        by_path.emplace(resolved.native(), &file);
        // Like the path entry, a node already present keeps its first owner.
        if (node) by_node.emplace(*node, &file);
    };
    for (const LabelledFile& input : inputs) claim(input, false);
    // Outputs come second so that their clashes with inputs are found before their clashes with
    // each other.
    for (const LabelledFile& output : outputs) claim(output, true);
}

// Only the nearest existing folder is checked; any missing folders between it and the file are not
// checked.
void check_writable(const fs::path& destination) {
    const fs::path resolved = resolve_path(destination);
    const auto fail = [&](int error) {
        throw FileAccessError(
            format("{}: cannot write the file: {}", escaped(resolved.native()), std::strerror(error)));
    };
    struct stat info {};
    if (::stat(resolved.c_str(), &info) == 0) {
        // Only an existing regular file is tested for write access, and the reason comes from
        // access's errno. A destination that exists but is a folder or another kind of file passes
        // this step.
        if (S_ISREG(info.st_mode) && ::access(resolved.c_str(), W_OK) != 0) fail(errno);
    }
    // Walks up until stat succeeds or the path has no relative part left, so the root ends the
    // walk. For example, for /data/new/sub/out.csv with only /data existing, the loop tries
    // /data/new/sub, then /data/new, then /data.
    fs::path folder = resolved.parent_path();
    while (::stat(folder.c_str(), &info) != 0 && folder.has_relative_path()) folder = folder.parent_path();
    // info now holds the stat of the folder found by the walk. If the nearest existing entry is a
    // regular file, the failure is reported as ENOTDIR.
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);
    // Creating an entry needs both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) fail(errno);
}

void check_name_template(std::string_view name_template) {
    if (name_template.empty()) throw UsageError("--name: the name is empty");
    if (name_template.find('/') != std::string_view::npos || name_template.find('\0') != std::string_view::npos)
        throw UsageError(format("--name: a name is one file name, without '/': {}", quoted_text(name_template)));
    // Each '{' starts a placeholder that runs to the next '}', or to the end of the text when
    // there is none. For example, "a{stem}b{x" passes {stem} and then throws on "{x". A '}' with
    // no '{' before it is left as a literal character.
    for (std::size_t open = name_template.find('{'); open != std::string_view::npos;
         open = name_template.find('{', open + 1)) {
        const std::size_t close = name_template.find('}', open);
        const std::string_view placeholder =
            name_template.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open + 1);
        bool known = false;
        // The match is exact text: "{Stem}" or "{ stem}" is unknown.
        for (const std::string_view p : PLACEHOLDERS) known = known || p == placeholder;
        if (!known)
            throw UsageError(format("--name: unknown placeholder {}; use {{stem}}, {{parent}}, {{curve}} or {{index}}",
                                    quoted_excerpt(placeholder)));
    }
}

// Scans the template left to right, replacing a placeholder wherever one starts and copying every
// other character unchanged. For example, "{parent}_{stem}_c{curve}" for the resolved path
// /runs/day1/sample.csv with curve 2 gives "day1_sample_c2".
std::string expand_name(std::string_view name_template, const fs::path& decay, std::int64_t curve, std::size_t index) {
    const fs::path resolved = resolve_path(decay);
    // The order of this array must match PLACEHOLDERS.
    const std::string values[] = {resolved.stem().string(), resolved.parent_path().filename().string(),
                                  format("{}", curve), format("{}", index)};
    std::string name;
    std::size_t at = 0;
    while (at < name_template.size()) {
        bool replaced = false;
        for (std::size_t k = 0; k < std::size(PLACEHOLDERS) && !replaced; ++k) {
            if (name_template.substr(at, PLACEHOLDERS[k].size()) != PLACEHOLDERS[k]) continue;
            name += values[k];
            at += PLACEHOLDERS[k].size();
            replaced = true;
        }
        // No placeholder starts here, so exactly one character is copied and the scan moves on by
        // one.
        if (!replaced) name += name_template[at++];
    }
    return name;
}

// Every file name shares the prefix name_method. For example, name "sample" and fit method "m"
// give sample_m_results.npz, sample_m_traces.txt, sample_m_populations.csv and
// sample_m_distribution.csv.
std::vector<fs::path> out_dir_files(const fs::path& out_dir, const std::string& name, const std::string& fit_method) {
    const std::string base = name + "_" + fit_method;
    return {out_dir / (base + "_results.npz"), out_dir / (base + "_traces.txt"), out_dir / (base + "_populations.csv"),
            out_dir / (base + "_distribution.csv")};
}

}  // namespace velorin::cli
