// SPDX-License-Identifier: MIT
#include "core/blas_threads.h"

#include <dlfcn.h>

namespace velorin::core {

namespace {

// Looked up at run time: the BLAS behind the system's alternatives may be
// OpenBLAS (which has these) or the reference BLAS (single-threaded anyway).
using SetThreads = void (*)(int);
using GetThreads = int (*)();

SetThreads set_threads() {
    static const auto f = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    return f;
}

GetThreads get_threads() {
    static const auto f = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    return f;
}

}  // namespace

ScopedSingleThreadBlas::ScopedSingleThreadBlas() {
    if (set_threads() == nullptr || get_threads() == nullptr) return;
    saved_ = get_threads()();
    if (saved_ != 1) set_threads()(1);
}

ScopedSingleThreadBlas::~ScopedSingleThreadBlas() {
    if (saved_ > 1) set_threads()(saved_);
}

}  // namespace velorin::core
