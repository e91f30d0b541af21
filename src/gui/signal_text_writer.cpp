// SPDX-License-Identifier: MIT
#include "gui/signal_text_writer.h"


namespace velorin::gui {

SignalTextWriter::SignalTextWriter(std::function<void(const QString&)> emit) : emit_(std::move(emit)) {}

std::size_t SignalTextWriter::write(std::string_view text) {
    if (text.empty()) return 0;
    buffer_.append(text);
    std::size_t start = 0;
    // Each pass forwards one line with its line feed and moves start past it. Example: buffer
    // "ab\ncd" forwards "ab\n", and the erase below leaves "cd".
    for (std::size_t feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', start)) {
        emit_(QString::fromUtf8(buffer_.data() + start, static_cast<int>(feed + 1 - start)));
        start = feed + 1;
    }
    buffer_.erase(0, start);
    return text.size();
}

void SignalTextWriter::flush() {
    if (buffer_.empty()) return;
    // A moved-from string is left in an unspecified state, so the clear that follows is what makes
    // later writes start from an empty buffer.
    const std::string rest = std::move(buffer_);
    buffer_.clear();
    emit_(QString::fromStdString(rest));
}

}  // namespace velorin::gui
