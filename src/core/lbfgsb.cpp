// SPDX-License-Identifier: MIT
#include "core/lbfgsb.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "common/errors.h"

// L-BFGS-B 3.0, reverse communication. Fortran INTEGER and LOGICAL are 4 bytes;
// gfortran passes the lengths of the two CHARACTER*60 arguments at the end.
extern "C" void setulb_(const int* n, const int* m, double* x, const double* l, const double* u, const int* nbd,
                        double* f, double* g, const double* factr, const double* pgtol, double* wa, int* iwa,
                        char* task, const int* iprint, char* csave, int* lsave, int* isave, double* dsave,
                        std::size_t task_len, std::size_t csave_len);

namespace velorin::core {

namespace {

// Length of the CHARACTER*60 buffers task and csave; they are passed with explicit lengths and
// hold no terminating NUL.
constexpr std::size_t kTextLength = 60;

// Fills a Fortran text buffer the way Fortran expects: all 60 characters blank, then the value
// copied over the front and cut at 60. set_text(csave, "") therefore leaves 60 blanks.
void set_text(char (&text)[kTextLength], const char* value) {
    std::memset(text, ' ', kTextLength);
    std::memcpy(text, value, std::min(std::strlen(value), kTextLength));
}

// Compares only strlen(prefix) characters, so "FG" matches every task the library begins with FG,
// and "CONV" matches every convergence message.
bool starts_with(const char (&text)[kTextLength], const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Turns a blank-padded buffer into a std::string without its trailing blanks; an all-blank buffer
// gives an empty string.
std::string trimmed(const char (&text)[kTextLength]) {
    std::string s(text, kTextLength);
    const auto end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace

LbfgsbResult minimize_lbfgsb(const ObjectiveAndGradient& objective, Eigen::VectorXd x0,
                             const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                             const LbfgsbSettings& settings) {
    const int n = static_cast<int>(x0.size());
    // A size mismatch is the one failure that throws; every failed minimisation is reported
    // through success and message instead.
    if (lower.size() != x0.size() || upper.size() != x0.size()) {
        throw InvalidValueError("L-BFGS-B: bounds do not match the start vector.");
    }
    // A history below 1 is raised to 1, so the workspace sizes below stay positive.
    const int m = std::max(settings.history, 1);

    std::vector<int> nbd(static_cast<std::size_t>(n));
    Eigen::VectorXd l = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        const bool has_lower = std::isfinite(lower(i));
        const bool has_upper = std::isfinite(upper(i));
        if (has_lower) l(i) = lower(i);
        if (has_upper) u(i) = upper(i);
        // The library's bound codes: 0 none, 1 lower only, 2 both, 3 upper only. A missing side
        // keeps 0 in l or u, which the code tells the library to ignore.
        nbd[static_cast<std::size_t>(i)] = has_lower ? (has_upper ? 2 : 1) : (has_upper ? 3 : 0);
        // The library projects the start itself; doing it here keeps the first
        // evaluation inside the bounds as well.
        if (has_lower) x0(i) = std::max(x0(i), l(i));
        if (has_upper) x0(i) = std::min(x0(i), u(i));
    }

    // The library stops when the relative reduction is ≤ factr·epsmch.
    const double factr = settings.ftol / std::numeric_limits<double>::epsilon();
    const double pgtol = settings.pgtol;
    const int iprint = -1;
    // The L-BFGS-B 3.0 workspace sizes: for n = 100 and m = 10, (2·10 + 5)·100 + 11·100 + 8·10 =
    // 3680 doubles, and iwa holds 3·100 ints.
    std::vector<double> wa(static_cast<std::size_t>((2 * m + 5) * n + 11 * m * m + 8 * m));
    std::vector<int> iwa(static_cast<std::size_t>(3 * n));
    char task[kTextLength];
    char csave[kTextLength];
    // lsave, isave, dsave and csave carry the library's state from one setulb_ call to the next
    // and must not be touched inside the loop.
    int lsave[4] = {};
    int isave[44] = {};
    double dsave[29] = {};
    set_text(task, "START");
    set_text(csave, "");

    LbfgsbResult result;
    // x aliases result.x, so the library updates the returned vector in place.
    Eigen::VectorXd& x = result.x;
    x = std::move(x0);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
    double f = 0.0;
    std::string stop_message;

    // Reverse communication: each call returns with task saying what it needs. "FG" asks for f and
    // g at the current x, "NEW_X" reports a finished iteration, and any other text (convergence,
    // abnormal end, error) ends the loop.
    for (;;) {
        setulb_(&n, &m, x.data(), l.data(), u.data(), nbd.data(), &f, g.data(), &factr, &pgtol, wa.data(),
                iwa.data(), task, &iprint, csave, lsave, isave, dsave, kTextLength, kTextLength);
        if (starts_with(task, "FG")) {
            f = objective(x, g);
            ++result.evaluations;
        } else if (starts_with(task, "NEW_X")) {
            ++result.iterations;
            if (result.iterations >= settings.max_iterations) {
                stop_message = "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT";
                break;
            }
            // Evaluations are checked only at NEW_X, so a line search can go past max_evaluations
            // before the limit stops the run.
            if (result.evaluations > settings.max_evaluations) {
                stop_message = "STOP: TOTAL NO. OF F,G EVALUATIONS EXCEEDS LIMIT";
                break;
            }
        } else {
            break;
        }
    }

    result.f = f;
    // success needs the library's own "CONV" text; a stop on these limits or any other ending
    // gives false.
    result.success = stop_message.empty() && starts_with(task, "CONV");
    result.message = stop_message.empty() ? trimmed(task) : stop_message;
    return result;
}

}  // namespace velorin::core
