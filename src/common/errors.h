// SPDX-License-Identifier: MIT
// The error kinds of Velorin. Every message is part of the interface: callers
// show it unchanged, so it is carried verbatim and never reworded on the way up.
#pragma once

#include <stdexcept>
#include <string>

namespace velorin {

// Base of every Velorin error; `what()` is the exact user-facing message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Short name of the kind, for detail texts and error reports.
    virtual const char* kind_name() const noexcept = 0;
};

// A bad setting, input value or file content.
class InvalidValueError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "InvalidValueError"; }
};

// An argument of the wrong kind (e.g. a non-integral value where an integer is required).
class TypeError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "TypeError"; }
};

// A failure inside the numerical core.
class RuntimeError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "RuntimeError"; }
};

// A file that does not exist.
class MissingFileError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "MissingFileError"; }
};

// A file that exists but cannot be opened, read or written (permissions, a folder, I/O).
class FileAccessError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "FileAccessError"; }
};

// A run stopped on the user's request; its message is always "Fit cancelled.".
class CancelledError : public Error {
public:
    CancelledError() : Error("Fit cancelled.") {}
    const char* kind_name() const noexcept override { return "CancelledError"; }
};

}  // namespace velorin
