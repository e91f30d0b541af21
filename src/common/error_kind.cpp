// SPDX-License-Identifier: MIT
#include "common/error_kind.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/errors.h"

namespace velorin {

std::string error_kind(const std::exception& error) {
    // This program's own errors report their kind_name(), so only other exceptions go through
    // demangling.
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind_name();
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter; status is 0
    // only on success.
    const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                                &std::free);
    // When demangling fails, the raw mangled name is returned instead.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace velorin
