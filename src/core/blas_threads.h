// SPDX-License-Identifier: MIT
// Pins the BLAS library to one thread for a scope. OpenBLAS splits a product's
// sums across threads differently for different thread counts, so the same fit
// gave different bits with OPENBLAS_NUM_THREADS=1 and 2; one thread inside the
// core keeps every result the same on every machine. The core's BLAS work (the
// QR reductions, the basis sketch) is small enough that the threads bought
// little. With a BLAS that has no thread control the guard does nothing.
#pragma once

namespace velorin::core {

class ScopedSingleThreadBlas {
public:
    ScopedSingleThreadBlas();
    ~ScopedSingleThreadBlas();
    ScopedSingleThreadBlas(const ScopedSingleThreadBlas&) = delete;
    ScopedSingleThreadBlas& operator=(const ScopedSingleThreadBlas&) = delete;

private:
    int saved_ = 0;  // thread count to restore; 0: nothing to restore
};

}  // namespace velorin::core
