// SPDX-License-Identifier: MIT
// A text sink that forwards whole lines: what a fit logs arrives in the
// window's log line by line, however the writer cut it into pieces. Qt-free
// apart from the QString handed on, so it can be tested without a thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <QString>

namespace velorin::gui {

class SignalTextWriter {
public:
    // `emit` receives every forwarded piece (UTF-8 decoded): a complete line
    // with its line feed, or on flush() the unterminated rest.
    explicit SignalTextWriter(std::function<void(const QString&)> emit);
    SignalTextWriter(const SignalTextWriter&) = delete;
    SignalTextWriter& operator=(const SignalTextWriter&) = delete;

    // Appends UTF-8 `text` and forwards every line it completes. Returns the
    // number of characters (bytes) accepted: all of them; 0 for an empty text.
    std::size_t write(std::string_view text);
    // Forwards the unterminated rest unchanged (no line feed added), if any.
    void flush();

private:
    std::function<void(const QString&)> emit_;
    std::string buffer_;  // bytes after the last line feed; a line feed never splits a UTF-8 sequence
};

}  // namespace velorin::gui
