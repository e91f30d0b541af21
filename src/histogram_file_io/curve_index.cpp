// SPDX-License-Identifier: MIT
#include "histogram_file_io/curve_index.h"

#include "common/errors.h"
#include "common/format.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::histogram_file_io {

std::int64_t internal::_validate_curve_index(std::int64_t curve_index, std::int64_t curve_count,
                                   const std::filesystem::path& path) {
    // With three curves, index 3 fails because the valid range is 0..2. A count of zero rejects
    // every index, and the message then reads "outside 0..-1".
    if (curve_index < 0 || curve_index >= curve_count) {
        throw InvalidValueError(velorin::format("{}: histogram curve index {} is outside 0..{}",
                                                internal::message_path(path), curve_index, curve_count - 1));
    }
    // The index is returned unchanged so that callers can validate and use it in one expression.
    return curve_index;
}

}  // namespace velorin::histogram_file_io
