// SPDX-License-Identifier: MIT
// ImageWorker: everything slow about a lifetime image, off the GUI thread.
// Reading the scan, the phasor of every pixel and the summed decay of a
// region each run on a thread of their own; their results come back to the
// worker's (the GUI) thread as signals, whole and immutable. The GUI thread
// only draws.
//
// A newer request of the same kind supersedes an older one still running:
// the older result is dropped when it arrives, so the view never shows a
// phasor of settings the user has already left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "common/image_cube.h"
#include "core/image_regions.h"
#include "core/phasor.h"
#include "histogram_file_io/loaded_curve.h"
#include "laplace_fit_backend/image_analysis.h"

class QThread;

namespace velorin::gui {

// A scan as read: the cube and what its axes mean.
struct ImageSource {
    std::shared_ptr<const ImageCube> cube;
    std::vector<std::uint32_t> record_channels;  // record channel of each cube channel (labels only)
    double bin_width_ns = 0.0;                   // of the cube's bins, after any time binning
    double sync_period_ns = 0.0;                 // laser period
    std::string description;                     // one line for the log: size, frames, photons
    std::filesystem::path path;                  // the file read (recorded in region decays)
};

// The phasor settings the view offers.
struct PhasorChoice {
    std::size_t channel = 0;         // cube channel
    int harmonic = 1;                // ≥ 1
    std::uint64_t min_photons = 1;   // pixels with fewer photons are left out of the phasor
    int median_passes = 0;           // 3 × 3 median filter of g and s
    // What calibrates the phasor at the chosen harmonic; null: uncalibrated.
    std::shared_ptr<const backend::PhasorCalibrationSource> calibration;
};

// The phasor plane's 2-D histogram: counts of the pixels whose (g, s) fall
// in each cell; cell (i, j) covers g_min + i·Δg … and s_min + j·Δs …,
// counts[j·g_cells + i].
struct PhasorHistogram {
    static constexpr double G_MIN = -0.05, G_MAX = 1.05, S_MIN = 0.0, S_MAX = 0.65;
    static constexpr std::size_t G_CELLS = 220, S_CELLS = 130;
    std::vector<double> counts = std::vector<double>(G_CELLS * S_CELLS, 0.0);
};
// Pixels outside the plotted plane or with NaN are not counted.
PhasorHistogram phasor_histogram(const core::PhasorImage& phasor);

// What the Image view shows of one channel.
struct ImageAnalysis {
    ImageSource source;
    PhasorChoice choice;
    core::PhasorImage phasor;
    PhasorHistogram histogram;
};

// A region's summed decay as the record the window then fits.
struct RegionDecay {
    backend::ImageRegion region;     // its pixels and the name the log and the archive give it
    std::size_t channel = 0;         // cube channel
    histogram_file_io::LoadedCurve curve;  // counts per bin (cube.bins() long), bin width, the file's path
    double photons = 0.0;            // sum of the counts
};

class ImageWorker : public QObject {
    Q_OBJECT
public:
    explicit ImageWorker(QObject* parent = nullptr);
    // Waits for the threads still running: they own nothing of this object,
    // but a test or the program's end must not leave them behind.
    ~ImageWorker() override;
    ImageWorker(const ImageWorker&) = delete;
    ImageWorker& operator=(const ImageWorker&) = delete;

    // Runs `read` and then the phasor of `choice` on a thread; emits
    // `analysed`, or `failed` with the exception's message. The source it
    // read is kept for `analyse` and `sum_region`.
    void load(std::function<ImageSource()> read, PhasorChoice choice);
    // The phasor of the last source read, with other settings; nothing
    // before a source is read.
    void analyse(PhasorChoice choice);
    // The summed decay of `region` in cube channel `channel` of the last
    // source read; emits `region_summed`, or `failed` (a region without
    // photons, one that does not fit the cube); nothing before a source is read.
    void sum_region(backend::ImageRegion region, std::size_t channel);

    // A read or phasor is in progress.
    bool busy() const { return running_analyses_ > 0; }
    // The last source read (null before one is).
    std::shared_ptr<const ImageSource> source() const { return source_; }
    // Processes events until no job of this worker runs (tests, shutdown).
    void wait();

signals:
    void analysed(std::shared_ptr<const velorin::gui::ImageAnalysis> analysis);
    void region_summed(std::shared_ptr<const velorin::gui::RegionDecay> region);
    void failed(const QString& message);

private:
    void start(std::function<void()> work, std::function<void()> done);

    std::shared_ptr<const ImageSource> source_;
    std::size_t analysis_generation_ = 0;
    std::size_t region_generation_ = 0;
    int running_analyses_ = 0;
    int running_jobs_ = 0;
    std::vector<QPointer<QThread>> threads_;
};

}  // namespace velorin::gui
