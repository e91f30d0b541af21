// SPDX-License-Identifier: MIT
#include "gui/signal_text_writer.h"


namespace velorin::gui {

SignalTextWriter::SignalTextWriter(std::function<void(const QString&)> emit) : emit_(std::move(emit)) {}

std::size_t SignalTextWriter::write(std::string_view text) {
    if (text.empty()) return 0;
    buffer_.append(text);
    std::size_t start = 0;
    for (std::size_t feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', start)) {
        emit_(QString::fromUtf8(buffer_.data() + start, static_cast<int>(feed + 1 - start)));
        start = feed + 1;
    }
    buffer_.erase(0, start);
    return text.size();
}

void SignalTextWriter::flush() {
    if (buffer_.empty()) return;
    const std::string rest = std::move(buffer_);
    buffer_.clear();
    emit_(QString::fromStdString(rest));
}

SignalStreamBuffer::int_type SignalStreamBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    const std::lock_guard lock(mutex_);
    writer_.write(std::string_view(&c, 1));
    return ch;
}

std::streamsize SignalStreamBuffer::xsputn(const char* text, std::streamsize count) {
    if (count <= 0) return 0;
    const std::lock_guard lock(mutex_);
    writer_.write(std::string_view(text, static_cast<std::size_t>(count)));
    return count;
}

}  // namespace velorin::gui
