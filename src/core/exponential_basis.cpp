// SPDX-License-Identifier: MIT
#include "core/exponential_basis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

namespace {

// Rows of E produced and sketched at a time: bounds the working memory to
// kBlockRows·M values (4 MB at M = 500).
constexpr Eigen::Index kBlockRows = 1024;
// Extra sketch rows beyond the rank found: the selection is trusted only when
// the sketch was this much larger than the rank.
constexpr Eigen::Index kOversampling = 16;
constexpr Eigen::Index kFirstSketchRows = 96;
constexpr std::uint64_t kSketchSeed = 0x5eed0fba5151ULL;
// Records longer than kSampledFrom bins are sketched through kSampledRows rows
// of E: every bin below kSampledHead, then bins at a constant ratio.
constexpr Eigen::Index kSampledHead = 64;
constexpr Eigen::Index kSampledRows = 1024;
constexpr Eigen::Index kSampledFrom = 4 * kSampledRows;
// Relative to a column's first value (1): far below what a sum of its values
// in double precision can resolve.
constexpr double kNegligible = 1e-18;

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// C (m × n) += A (m × k) · B (k × n), all column-major with tight leading
// dimensions. Eigen's product rather than BLAS: OpenBLAS picks its kernels from
// the processor at run time, and they round differently.
void gemm_accumulate(const double* a, const double* b, double* c, int m, int n, int k) {
    Eigen::Map<Eigen::MatrixXd>(c, m, n).noalias() +=
        Eigen::Map<const Eigen::MatrixXd>(a, m, k) * Eigen::Map<const Eigen::MatrixXd>(b, k, n);
}

// Rows [n0, n0 + b) of the first `cols` columns of E:
// exp(−k_j·n0·dt)·exp(−k_j·m·dt) from a table of the second factor, two
// roundings per value instead of one exp per value.
void exponential_rows(Eigen::Index n0, Eigen::Index b, Eigen::Index cols, double dt, const Eigen::VectorXd& k,
                      const Eigen::MatrixXd& offsets, Eigen::MatrixXd& out) {
    const double start = static_cast<double>(n0) * dt;
    for (Eigen::Index j = 0; j < cols; ++j) {
        const double head = fixed_math::exp(-k(j) * start);
        out.col(j).head(b) = head * offsets.col(j).head(b);
    }
}

// Ω·E for a ±1 sketch Ω of `sketch_rows` rows, streamed over row blocks of E.
Eigen::MatrixXd sketch_exponentials(Eigen::Index n, double dt, const Eigen::VectorXd& k, Eigen::Index sketch_rows,
                                    const Eigen::MatrixXd& offsets) {
    const Eigen::Index m = k.size();
    Eigen::MatrixXd y = Eigen::MatrixXd::Zero(sketch_rows, m);
    Eigen::MatrixXd rows(kBlockRows, m);
    Eigen::MatrixXd omega(sketch_rows, kBlockRows);
    // With ascending rates the columns still above kNegligible at a block's
    // first row are a prefix; the rest of the block adds nothing the sketch can
    // hold (each column of E starts at 1), so only the prefix is generated.
    const bool ascending = std::is_sorted(k.data(), k.data() + m);
    for (Eigen::Index n0 = 0; n0 < n; n0 += kBlockRows) {
        const Eigen::Index b = std::min(kBlockRows, n - n0);
        Eigen::Index cols = m;
        if (ascending) {
            const double start = static_cast<double>(n0) * dt;
            while (cols > 0 && fixed_math::exp(-k(cols - 1) * start) < kNegligible) --cols;
        }
        if (cols == 0) break;
        exponential_rows(n0, b, cols, dt, k, offsets, rows);
        for (Eigen::Index c = 0; c < b; ++c) {
            // One 64-bit hash gives the signs of 64 sketch rows for this bin.
            for (Eigen::Index i0 = 0; i0 < sketch_rows; i0 += 64) {
                const auto word = splitmix64(kSketchSeed ^ (static_cast<std::uint64_t>(n0 + c) * 0x100000001b3ULL +
                                                            static_cast<std::uint64_t>(i0)));
                const Eigen::Index top = std::min<Eigen::Index>(64, sketch_rows - i0);
                for (Eigen::Index i = 0; i < top; ++i) omega(i0 + i, c) = ((word >> i) & 1U) != 0U ? 1.0 : -1.0;
            }
        }
        if (b < kBlockRows) {
            // The last, short block: pack it so the product sees tight columns.
            const Eigen::MatrixXd o = omega.leftCols(b);
            const Eigen::MatrixXd r = rows.topLeftCorner(b, cols);
            gemm_accumulate(o.data(), r.data(), y.data(), static_cast<int>(sketch_rows), static_cast<int>(cols),
                            static_cast<int>(b));
        } else {
            gemm_accumulate(omega.data(), rows.data(), y.data(), static_cast<int>(sketch_rows), static_cast<int>(cols),
                            static_cast<int>(b));
        }
    }
    return y;
}

// Rows of E at every bin up to kSampledHead, then at bins spaced by a constant
// ratio, each scaled by √(bins it stands for): a quadrature of E's columns
// (EᵀE ≈ YᵀY), so a sketch of these rows sees E's column geometry. The columns
// are smooth functions of log(bin), which this spacing resolves far below
// the truncation level.
Eigen::MatrixXd sampled_exponentials(Eigen::Index n, double dt, const Eigen::VectorXd& k) {
    std::vector<double> at;
    for (Eigen::Index i = 0; i < std::min(n, kSampledHead); ++i) at.push_back(static_cast<double>(i));
    const double last = static_cast<double>(n - 1);
    if (n > kSampledHead) {
        const double ratio = fixed_math::exp(fixed_math::log(last / static_cast<double>(kSampledHead - 1)) /
                                             static_cast<double>(kSampledRows - kSampledHead));
        for (double x = static_cast<double>(kSampledHead - 1) * ratio;; x *= ratio) {
            const double bin = std::min(std::round(x), last);
            if (bin > at.back()) at.push_back(bin);
            if (bin >= last) break;
        }
    }
    const auto s = static_cast<Eigen::Index>(at.size());
    Eigen::MatrixXd y(s, k.size());
    for (Eigen::Index i = 0; i < s; ++i) {
        const double lo = i > 0 ? 0.5 * (at[static_cast<std::size_t>(i)] + at[static_cast<std::size_t>(i - 1)])
                                : -0.5;
        const double hi = i + 1 < s ? 0.5 * (at[static_cast<std::size_t>(i)] + at[static_cast<std::size_t>(i + 1)])
                                    : last + 0.5;
        const double w = std::sqrt(hi - lo);
        const double t = at[static_cast<std::size_t>(i)] * dt;
        for (Eigen::Index j = 0; j < k.size(); ++j) y(i, j) = w * fixed_math::exp(-k(j) * t);
    }
    return y;
}

// Ω·rows for a ±1 sketch Ω of `sketch_rows` rows.
Eigen::MatrixXd sketch_of(const Eigen::MatrixXd& rows, Eigen::Index sketch_rows) {
    const Eigen::Index h = rows.rows();
    Eigen::MatrixXd omega(sketch_rows, h);
    for (Eigen::Index c = 0; c < h; ++c) {
        for (Eigen::Index i0 = 0; i0 < sketch_rows; i0 += 64) {
            const auto word = splitmix64(kSketchSeed ^ (static_cast<std::uint64_t>(c) * 0x100000001b3ULL +
                                                        static_cast<std::uint64_t>(i0)));
            const Eigen::Index top = std::min<Eigen::Index>(64, sketch_rows - i0);
            for (Eigen::Index i = 0; i < top; ++i) omega(i0 + i, c) = ((word >> i) & 1U) != 0U ? 1.0 : -1.0;
        }
    }
    Eigen::MatrixXd y = Eigen::MatrixXd::Zero(sketch_rows, rows.cols());
    gemm_accumulate(omega.data(), rows.data(), y.data(), static_cast<int>(sketch_rows), static_cast<int>(rows.cols()),
                    static_cast<int>(h));
    return y;
}

// Skeleton and interpolation matrix from a column-pivoted QR of `y` (any
// matrix with the column space structure of E); rank by the relative tolerance.
void select_skeleton(const Eigen::MatrixXd& y, ExponentialBasis& basis) {
    const Eigen::Index m = y.cols();
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(y);
    const Eigen::MatrixXd& packed = qr.matrixQR();
    const Eigen::Index diag = std::min(y.rows(), m);
    const double largest = diag > 0 ? std::abs(packed(0, 0)) : 0.0;
    Eigen::Index r = 0;
    while (r < diag && std::abs(packed(r, r)) > BASIS_RELATIVE_TOLERANCE * largest) ++r;
    // A zero basis (impossible for exponentials, E[0, :] = 1) still keeps one column.
    r = std::max<Eigen::Index>(r, 1);

    const auto& perm = qr.colsPermutation().indices();
    const Eigen::MatrixXd r11 = packed.topLeftCorner(r, r).triangularView<Eigen::Upper>();
    Eigen::MatrixXd rest = packed.topRightCorner(r, m - r);  // R12: wholly above the diagonal
    if (m > r) r11.triangularView<Eigen::Upper>().solveInPlace(rest);

    // Interpolation columns in the pivoted order: [I | R11⁻¹·R12].
    Eigen::MatrixXd pivoted(r, m);
    pivoted.leftCols(r).setIdentity();
    pivoted.rightCols(m - r) = rest;

    // The skeleton in ascending column order: reorder T's rows to match.
    std::vector<Eigen::Index> order(static_cast<std::size_t>(r));
    for (Eigen::Index i = 0; i < r; ++i) order[static_cast<std::size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return perm(a) < perm(b); });

    basis.skeleton.resize(static_cast<std::size_t>(r));
    basis.skeleton_rates.resize(r);
    basis.interpolation.resize(r, m);
    for (Eigen::Index i = 0; i < r; ++i) {
        const Eigen::Index src = order[static_cast<std::size_t>(i)];
        basis.skeleton[static_cast<std::size_t>(i)] = perm(src);
        basis.skeleton_rates(i) = basis.k_values(perm(src));
        for (Eigen::Index c = 0; c < m; ++c) basis.interpolation(i, perm(c)) = pivoted(src, c);
    }
}

void validate(Eigen::Index n, double dt, const Eigen::Ref<const Eigen::VectorXd>& k) {
    if (n < 1) throw InvalidValueError(format("The exponential basis needs at least one bin, got {}.", n));
    if (k.size() < 1) throw InvalidValueError("The exponential basis needs at least one rate.");
    if (!std::isfinite(dt) || !(dt > 0.0)) {
        throw InvalidValueError(format("The exponential basis needs a finite bin width > 0, got {}.", repr(dt)));
    }
    for (Eigen::Index j = 0; j < k.size(); ++j) {
        if (!std::isfinite(k(j)) || k(j) < 0.0) {
            throw InvalidValueError(format("The exponential basis needs finite rates ≥ 0, got {}.", repr(k(j))));
        }
    }
}

}  // namespace

std::shared_ptr<const ExponentialBasis> compute_exponential_basis(Eigen::Index N, double dt,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& k_values) {
    validate(N, dt, k_values);
    auto basis = std::make_shared<ExponentialBasis>();
    basis->rows = N;
    basis->dt = dt;
    basis->k_values = k_values;
    const Eigen::Index m = k_values.size();
    const Eigen::VectorXd k = k_values;

    const Eigen::Index table_rows = N > kSampledFrom ? 0 : std::min(kBlockRows, N);
    Eigen::MatrixXd offsets(table_rows, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        for (Eigen::Index i = 0; i < table_rows; ++i) offsets(i, j) = fixed_math::exp(-k(j) * static_cast<double>(i) * dt);
    }

    const Eigen::MatrixXd sampled = N > kSampledFrom ? sampled_exponentials(N, dt, k) : Eigen::MatrixXd();
    for (Eigen::Index sketch_rows = std::min(kFirstSketchRows, m + kOversampling);;
         sketch_rows = std::min(2 * sketch_rows, m + kOversampling)) {
        if (N <= sketch_rows) {
            // Short records: E itself is small, factorise it exactly.
            Eigen::MatrixXd e(N, m);
            exponential_rows(0, N, m, dt, k, offsets, e);
            select_skeleton(e, *basis);
            break;
        }
        // Long records: sketch a quadrature sample of E's rows instead of all of
        // them (a few ms instead of a pass over N·M values).
        select_skeleton(N > kSampledFrom ? sketch_of(sampled, sketch_rows)
                                         : sketch_exponentials(N, dt, k, sketch_rows, offsets),
                        *basis);
        // Enough sketch rows beyond the rank found (or every rate kept): done.
        if (basis->rank() + kOversampling <= sketch_rows || basis->rank() == m) break;
    }
    return basis;
}

namespace {

struct BasisCache {
    std::mutex mutex;
    std::list<std::shared_ptr<const ExponentialBasis>> entries;  // most recently used first
    std::size_t computations = 0;
};

BasisCache& basis_cache() {
    static BasisCache cache;
    return cache;
}

bool same_key(const ExponentialBasis& b, Eigen::Index n, double dt, const Eigen::Ref<const Eigen::VectorXd>& k) {
    if (b.rows != n || std::memcmp(&b.dt, &dt, sizeof dt) != 0 || b.k_values.size() != k.size()) return false;
    for (Eigen::Index j = 0; j < k.size(); ++j) {
        const double a = b.k_values(j);
        const double c = k(j);
        if (std::memcmp(&a, &c, sizeof a) != 0) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const ExponentialBasis> exponential_basis(Eigen::Index N, double dt,
                                                          const Eigen::Ref<const Eigen::VectorXd>& k_values) {
    BasisCache& cache = basis_cache();
    // Held while computing: a second caller with the same key waits for the
    // first instead of paying for the same basis again.
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (same_key(**it, N, dt, k_values)) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return cache.entries.front();
        }
    }
    auto basis = compute_exponential_basis(N, dt, k_values);
    ++cache.computations;
    cache.entries.push_front(basis);
    if (cache.entries.size() > EXPONENTIAL_BASIS_CACHE_SIZE) cache.entries.pop_back();
    return basis;
}

void clear_exponential_basis_cache() {
    BasisCache& cache = basis_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
}

std::size_t exponential_basis_computations() {
    BasisCache& cache = basis_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.computations;
}

}  // namespace velorin::core
