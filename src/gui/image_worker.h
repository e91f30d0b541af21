// SPDX-License-Identifier: MIT
// ImageWorker: everything slow about a lifetime image, off the GUI thread.
// Reading the scan, the phasor of every pixel and the summed decay of a
// region each run on a thread of their own; their results come back to the
// worker's (the GUI) thread as signals, whole and immutable. The GUI thread
// only draws.
//
// A newer request of the same kind supersedes an older one still running:
// the older result is dropped when it arrives, so the view never shows a
// phasor of settings the user has already left. Fitting every pixel is the
// exception: it runs until done or cancelled, one run at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "common/image_cube.h"
#include "core/image_regions.h"
#include "core/phasor.h"
#include "histogram_file_io/loaded_curve.h"
#include "core/run_control.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/image_analysis.h"
#include "laplace_fit_backend/pixel_fits.h"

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

// What fitting every pixel takes besides the image: the configuration a Run
// of the window would use, and its IRF.
struct PixelFitInputs {
    backend::FitConfig config;
    std::optional<std::vector<double>> irf_counts;  // the whole raw IRF; none with the Gaussian IRF
    backend::PixelFitOptions options;               // threshold, kept distributions, threads
};

// Every pixel of one channel fitted, with what it was fitted from.
struct PixelFits {
    std::shared_ptr<const ImageSource> source;
    std::size_t channel = 0;
    PixelFitInputs inputs;
    backend::PixelFitResult result;
};

// One pixel's own fit: run_fit on its whole decay with pixel_fit_config, the
// backend's rule for showing a pixel of a PixelFits.
struct PixelDistribution {
    std::shared_ptr<const PixelFits> fits;
    std::size_t x = 0, y = 0;
    backend::FitResult fit;
};

class ImageWorker : public QObject {
    Q_OBJECT
public:
    explicit ImageWorker(QObject* parent = nullptr);
    // Cancels running pixel fits and waits for the threads still running: they own nothing of this object,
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

    // Fits every pixel of cube channel `channel` of the last source read
    // (backend::fit_pixels); emits `pixel_progress` as it goes, then
    // `pixels_fitted`, or `pixel_fits_stopped` (cancelled or failed). Nothing
    // before a source is read or while a run is in progress.
    void fit_pixels(PixelFitInputs inputs, std::size_t channel);
    // Asks the running pixel fits to stop; they end with `pixel_fits_stopped`.
    void cancel_pixel_fits();
    bool fitting_pixels() const { return pixel_cancel_ != nullptr; }
    // Fits pixel (x, y) of `fits` as a fit of its own decay would; emits
    // `pixel_distribution` or `failed`. A newer request supersedes this one.
    void fit_one_pixel(std::shared_ptr<const PixelFits> fits, std::size_t x, std::size_t y);

    // Writes the maps of `fits` into `folder` (backend::write_pixel_maps, with
    // the command line's channel suffix); emits `maps_exported` or `failed`.
    void export_pixel_maps(std::shared_ptr<const PixelFits> fits, std::filesystem::path folder);
    // Reads curve 0 of a decay file of known lifetime as a phasor reference;
    // emits `reference_read` or `failed`.
    void read_reference(std::filesystem::path path, double lifetime_ns);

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
    // Stage ("L-curve", "pixels", ...) and step k of n (n = 0: not known).
    void pixel_progress(const QString& stage, qint64 step, qint64 total);
    // One line of the pixel fits' log (the global fit's, then a summary).
    void pixel_log(const QString& line);
    void pixels_fitted(std::shared_ptr<const velorin::gui::PixelFits> fits);
    // The run ended without a result; `cancelled` false: `message` is the error.
    void pixel_fits_stopped(bool cancelled, const QString& message);
    void pixel_distribution(std::shared_ptr<const velorin::gui::PixelDistribution> distribution);
    void maps_exported(const QStringList& files);
    void reference_read(std::shared_ptr<const velorin::backend::PhasorCalibrationSource> reference,
                        const QString& label);

private:
    void start(std::function<void()> work, std::function<void()> done);

    std::shared_ptr<const ImageSource> source_;
    std::size_t analysis_generation_ = 0;
    std::size_t region_generation_ = 0;
    std::size_t pixel_generation_ = 0;
    std::shared_ptr<core::CancellationToken> pixel_cancel_;  // of the running pixel fits; null when none runs
    int running_analyses_ = 0;
    int running_jobs_ = 0;
    std::vector<QPointer<QThread>> threads_;
};

}  // namespace velorin::gui
