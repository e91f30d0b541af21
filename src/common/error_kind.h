// SPDX-License-Identifier: MIT
// The kind of an error as reports and detail texts name it.
#pragma once

#include <exception>
#include <string>

namespace velorin {

// kind_name() for this program's own errors (errors.h), the demangled type
// name for any other exception ("std::bad_alloc").
std::string error_kind(const std::exception& error);

}  // namespace velorin
