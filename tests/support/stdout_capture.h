// SPDX-License-Identifier: MIT
// Collects what is written to std::cout (where every log line goes), or to
// another standard stream, while alive.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace velorin::test {

class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(old_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture() : StreamCapture(std::cout) {}
};

class StderrCapture : public StreamCapture {
public:
    StderrCapture() : StreamCapture(std::cerr) {}
};

}  // namespace velorin::test
