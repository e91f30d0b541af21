// SPDX-License-Identifier: MIT
// Builders of small histogram files for the reader and loading tests: a
// scratch folder, a PHD file with patchable header fields and a PHU tag writer.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "histogram_file_io/phd_reader.h"
#include "histogram_file_io/phu_tag_types.h"
#include "support/scratch_folder.h"

namespace velorin::testing {

using test::ScratchFolder;

// The message of the InvalidValueError that `fn` throws; another error kind
// comes back prefixed with "[kind] ", no error as "<no error>".
template <typename Fn>
std::string error_message(Fn&& fn) {
    try {
        fn();
    } catch (const InvalidValueError& e) {
        return e.what();
    } catch (const Error& e) {
        return std::string("[") + e.kind_name() + "] " + e.what();
    }
    return "<no error>";
}

template <typename T>
void put_le(std::string& bytes, std::size_t at, T value) {
    if (bytes.size() < at + sizeof(T)) bytes.resize(at + sizeof(T), '\0');
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // the build machines are little-endian
    std::memcpy(bytes.data() + at, raw, sizeof(T));
}

template <typename T>
void append_le(std::string& bytes, T value) {
    put_le(bytes, bytes.size(), value);
}

// A valid single-curve PicoHarp 300 PHD file with the given counts and stored
// float32 resolution (ns); header fields can be patched afterwards with put_le.
inline std::string make_phd(const std::vector<std::uint32_t>& counts, float resolution_ns = 0.004f) {
    using namespace histogram_file_io;
    std::string bytes(PHD_HEADER_SIZE, '\0');
    std::memcpy(bytes.data(), "PicoHarp 300", 12);
    std::memcpy(bytes.data() + PHD_VERSION_OFFSET, "2.0", 3);
    put_le<std::int32_t>(bytes, PHD_NUMBER_OF_CURVES_OFFSET, 1);
    put_le<std::int32_t>(bytes, PHD_BITS_PER_RECORD_OFFSET, 32);
    put_le<std::int32_t>(bytes, PHD_NUMBER_OF_BOARDS_OFFSET, 1);
    put_le<float>(bytes, PHD_RESOLUTION_OFFSET, resolution_ns);
    put_le<std::int32_t>(bytes, PHD_CHANNELS_OFFSET, static_cast<std::int32_t>(counts.size()));
    put_le<std::int32_t>(bytes, PHD_DATA_OFFSET_OFFSET, static_cast<std::int32_t>(PHD_HEADER_SIZE));
    for (const auto c : counts) append_le(bytes, c);
    return bytes;
}

// Writes a PHU file tag by tag. Each tag method returns the position of its
// 8 value bytes so that a value (a data offset) can be patched later.
class PhuWriter {
public:
    explicit PhuWriter(std::string_view magic = "PQHISTO", std::string_view version = "1.0.00") {
        bytes_.assign(histogram_file_io::PHU_PREAMBLE_SIZE, '\0');
        std::memcpy(bytes_.data(), magic.data(), std::min<std::size_t>(magic.size(), 8));
        std::memcpy(bytes_.data() + 8, version.data(), std::min<std::size_t>(version.size(), 8));
    }

    std::size_t tag(std::string_view ident, std::int32_t index, std::uint32_t type, std::uint64_t value_bits) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + histogram_file_io::PHU_TAG_RECORD_SIZE, '\0');
        std::memcpy(bytes_.data() + at, ident.data(), std::min<std::size_t>(ident.size(), 32));
        put_le<std::int32_t>(bytes_, at + 32, index);
        put_le<std::uint32_t>(bytes_, at + 36, type);
        put_le<std::uint64_t>(bytes_, at + 40, value_bits);
        return at + 40;
    }
    std::size_t empty(std::string_view ident, std::int32_t index = -1) {
        return tag(ident, index, histogram_file_io::TY_EMPTY8, 0);
    }
    std::size_t integer(std::string_view ident, std::int32_t index, std::int64_t value,
                        std::uint32_t type = histogram_file_io::TY_INT8) {
        return tag(ident, index, type, static_cast<std::uint64_t>(value));
    }
    std::size_t real(std::string_view ident, std::int32_t index, double value,
                     std::uint32_t type = histogram_file_io::TY_FLOAT8) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        return tag(ident, index, type, bits);
    }
    // A variable-length tag: payload written as given, padded with zeros to a multiple of 8.
    std::size_t payload(std::string_view ident, std::int32_t index, std::uint32_t type, std::string_view data) {
        const std::size_t at = tag(ident, index, type, data.size());
        bytes_.append(data);
        bytes_.append((8 - data.size() % 8) % 8, '\0');
        return at;
    }
    // An ANSI string tag; the payload includes its terminating NUL, as instruments write it.
    std::size_t text(std::string_view ident, std::int32_t index, std::string_view value) {
        std::string data(value);
        data.push_back('\0');
        return payload(ident, index, histogram_file_io::TY_ANSISTRING, data);
    }
    void header_end() { empty("Header_End"); }

    void patch_integer(std::size_t value_at, std::int64_t value) { put_le<std::int64_t>(bytes_, value_at, value); }
    void append(std::string_view data) { bytes_.append(data); }
    template <typename T>
    void append_counts(std::initializer_list<T> counts) {
        for (const T c : counts) append_le(bytes_, c);
    }
    std::size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The four-curve MultiHarp file the packaged self-test writes: curves of 8, 9,
// 10 and 11 bins (32-bit counts 100*curve + bin), resolutions 4, 8, 16 and
// 32 ps; 960 bytes.
inline std::string make_four_curve_phu() {
    using namespace histogram_file_io;
    PhuWriter w;
    w.text("HW_Type", -1, "MultiHarp 150 4N");
    w.integer("HistoResult_NumberOfCurves", -1, 4);
    w.integer("HistoResult_BitsPerBin", -1, 32);
    std::size_t offsets[4];
    for (int c = 0; c < 4; ++c) {
        w.integer("HistResDscr_HistogramBins", c, 8 + c);
        offsets[c] = w.integer("HistResDscr_DataOffset", c, 0);
        w.real("HistResDscr_MDescResolution", c, 4e-12 * (1 << c));
    }
    w.header_end();
    for (int c = 0; c < 4; ++c) {
        w.patch_integer(offsets[c], static_cast<std::int64_t>(w.size()));
        for (int b = 0; b < 8 + c; ++b) w.append_counts<std::uint32_t>({static_cast<std::uint32_t>(100 * c + b)});
    }
    return w.bytes();
}

}  // namespace velorin::testing
