// SPDX-License-Identifier: MIT
#include "gui/image_worker.h"

#include <cmath>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QMetaType>
#include <QThread>

#include "common/errors.h"
#include "common/format.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::gui {

namespace {

// Registers the shared pointers the worker emits, so they can cross threads through queued signal
// connections. The function-local statics make the registration happen once per process, however
// many workers are built.
void register_metatypes() {
    static const int analysis = qRegisterMetaType<std::shared_ptr<const ImageAnalysis>>(
        "std::shared_ptr<const velorin::gui::ImageAnalysis>");
    static const int region = qRegisterMetaType<std::shared_ptr<const RegionDecay>>(
        "std::shared_ptr<const velorin::gui::RegionDecay>");
    static const int fits = qRegisterMetaType<std::shared_ptr<const PixelFits>>(
        "std::shared_ptr<const velorin::gui::PixelFits>");
    static const int pixel = qRegisterMetaType<std::shared_ptr<const PixelDistribution>>(
        "std::shared_ptr<const velorin::gui::PixelDistribution>");
    static const int reference = qRegisterMetaType<std::shared_ptr<const backend::PhasorCalibrationSource>>(
        "std::shared_ptr<const velorin::backend::PhasorCalibrationSource>");
    (void)reference;
    (void)analysis;
    (void)region;
    (void)fits;
    (void)pixel;
}

// Runs on a job's thread. It builds the phasor settings from the source's time axis and the chosen
// harmonic, and converts the calibration for this source's period and harmonic only when the
// choice holds one. It then computes the phasor image of the chosen channel and bins it into the
// histogram.
ImageAnalysis analyse_source(const ImageSource& source, const PhasorChoice& choice) {
    core::PhasorImageSettings settings;
    settings.axis = {.bin_width_ns = source.bin_width_ns, .sync_period_ns = source.sync_period_ns,
                     .harmonic = choice.harmonic};
    if (choice.calibration)
        settings.calibration = backend::phasor_calibration(*choice.calibration, source.sync_period_ns, choice.harmonic);
    settings.min_photons = choice.min_photons;
    settings.median_passes = choice.median_passes;
    settings.threads = 0;  // the maps are the same bits with any thread count
    ImageAnalysis analysis{source, choice, core::image_phasor(*source.cube, choice.channel, settings), {}};
    analysis.histogram = phasor_histogram(analysis.phasor);
    return analysis;
}

// Rethrowing is how the stored exception's type is recovered: a std::exception gives its own
// what() text, and anything else gives the fixed message.
QString message_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("The image could not be analysed: an error of unknown kind.");
    }
}

}  // namespace

// Bins each pixel's (g, s) into G_CELLS × S_CELLS half-open cells over [G_MIN, G_MAX) × [S_MIN,
// S_MAX). A g exactly at G_MAX lands in cell G_CELLS and is skipped. The cell indices stay doubles
// until the range test, so negative, huge or NaN values are never cast to size_t.
PhasorHistogram phasor_histogram(const core::PhasorImage& phasor) {
    using H = PhasorHistogram;
    PhasorHistogram histogram;
    const double g_step = (H::G_MAX - H::G_MIN) / H::G_CELLS;
    const double s_step = (H::S_MAX - H::S_MIN) / H::S_CELLS;
    for (std::size_t p = 0; p < phasor.g.size(); ++p) {
        const double i = std::floor((phasor.g[p] - H::G_MIN) / g_step);
        const double j = std::floor((phasor.s[p] - H::S_MIN) / s_step);
        // NaN fails both comparisons, so excluded pixels are skipped here too.
        if (!(i >= 0.0 && i < static_cast<double>(H::G_CELLS) && j >= 0.0 && j < static_cast<double>(H::S_CELLS)))
            continue;
        // Counts are row-major with s as the row: cell (i, j) sits at j × G_CELLS + i.
        histogram.counts[static_cast<std::size_t>(j) * H::G_CELLS + static_cast<std::size_t>(i)] += 1.0;
    }
    return histogram;
}

ImageWorker::ImageWorker(QObject* parent) : QObject(parent) { register_metatypes(); }

// Asks a pixel run to stop, then blocks until every job thread still alive has finished. The other
// jobs cannot be stopped and run to their end. Threads already deleted show as null QPointers and
// are skipped.
ImageWorker::~ImageWorker() {
    cancel_pixel_fits();
    for (const QPointer<QThread>& thread : threads_)
        if (thread) thread->wait();
}

// Runs `work` on a new thread and `done` on this object's thread once the thread has finished.
// running_jobs_ counts jobs whose `done` has not yet run, which is what wait() watches. Null
// entries, threads that already deleted themselves, are pruned from threads_ before the new one is
// added.
void ImageWorker::start(std::function<void()> work, std::function<void()> done) {
    QThread* thread = QThread::create(std::move(work));
    std::erase_if(threads_, [](const QPointer<QThread>& t) { return t.isNull(); });
    threads_.emplace_back(thread);
    ++running_jobs_;
    // `finished` comes from the job's thread; the context object queues the
    // handler onto this object's thread and drops it once this is gone.
    connect(thread, &QThread::finished, this, [this, done = std::move(done)] {
        --running_jobs_;
        done();
    });
    // The thread object deletes itself after finishing, which turns its QPointer in threads_ to
    // null.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Each load takes a new generation. Its result, including the source it read, is used only if no
// later load or analyse was requested meanwhile. The Outcome is shared by the two lambdas: the job
// thread writes it and `done` reads it after the thread has finished.
void ImageWorker::load(std::function<ImageSource()> read, PhasorChoice choice) {
    struct Outcome {
        std::shared_ptr<const ImageSource> source;
        std::shared_ptr<const ImageAnalysis> analysis;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t generation = ++analysis_generation_;
    ++running_analyses_;
    start(
        [outcome, read = std::move(read), choice] {
            try {
                auto source = std::make_shared<const ImageSource>(read());
                outcome->source = source;
                outcome->analysis = std::make_shared<const ImageAnalysis>(analyse_source(*source, choice));
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome, generation] {
            --running_analyses_;
            if (generation != analysis_generation_) return;
            // A source read whose phasor failed still serves other settings.
            if (outcome->source) source_ = outcome->source;
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit analysed(outcome->analysis);
        });
}

// Recomputes the phasor of the source kept by the last load, and does nothing before one arrived.
// It shares the generation counter with load, so whichever request came last is the one emitted.
void ImageWorker::analyse(PhasorChoice choice) {
    if (!source_) return;
    struct Outcome {
        std::shared_ptr<const ImageAnalysis> analysis;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t generation = ++analysis_generation_;
    ++running_analyses_;
    start(
        [outcome, source = source_, choice] {
            try {
                outcome->analysis = std::make_shared<const ImageAnalysis>(analyse_source(*source, choice));
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome, generation] {
            --running_analyses_;
            if (generation != analysis_generation_) return;
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit analysed(outcome->analysis);
        });
}

// Region sums have their own generation counter, so only the latest selection's decay is emitted,
// and analyses and sums never supersede each other.
void ImageWorker::sum_region(backend::ImageRegion region, std::size_t channel) {
    if (!source_) return;
    struct Outcome {
        std::shared_ptr<const RegionDecay> region;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t generation = ++region_generation_;
    start(
        [outcome, source = source_, region = std::move(region), channel]() mutable {
            try {
                auto decay = std::make_shared<RegionDecay>();
                std::optional<std::int64_t> record_channel;
                // A channel index beyond record_channels leaves the record channel unset rather
                // than reading past the list.
                if (channel < source->record_channels.size()) record_channel = source->record_channels[channel];
                decay->curve = backend::region_curve(*source->cube, channel, source->bin_width_ns, region, source->path,
                                                     record_channel, source->sync_period_ns);
                // The 0.0 start value makes the sum a double.
                decay->photons = std::accumulate(decay->curve.counts.begin(), decay->curve.counts.end(), 0.0);
                decay->region = std::move(region);
                decay->channel = channel;
                outcome->region = std::move(decay);
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome, generation] {
            if (generation != region_generation_) return;
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit region_summed(outcome->region);
        });
}

// Only one run at a time: a call while pixel_cancel_ is set returns. The token is shared with the
// job, and cancel_pixel_fits requests it. The result comes back as `pixels_fitted`, or as
// `pixel_fits_stopped` with a flag telling a cancel from a failure.
void ImageWorker::fit_pixels(PixelFitInputs inputs, std::size_t channel) {
    if (!source_ || pixel_cancel_) return;
    struct Outcome {
        std::shared_ptr<const PixelFits> fits;
        std::exception_ptr error;
        bool cancelled = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto cancel = std::make_shared<core::CancellationToken>();
    pixel_cancel_ = cancel;
    // Progress and log lines cross to this thread queued; the guard drops them once this is gone.
    QPointer<ImageWorker> self(this);
    core::RunControl control;
    control.cancel = cancel.get();
    control.progress = [self](const core::Progress& p) {
        // A report per pixel would flood the event queue: about 200 per stage.
        const std::int64_t every = std::max<std::int64_t>(1, p.total / 200);
        // With 10000 pixels, every = 50, so steps 0, 50, 100 … and the final step are reported.
        // With fewer than 200, every report passes, and a total of 0 is always reported.
        if (p.total > 0 && p.step % every != 0 && p.step != p.total) return;
        QMetaObject::invokeMethod(
            self, [self, stage = QString::fromUtf8(p.stage.data(), static_cast<int>(p.stage.size())), step = p.step,
                   total = p.total] {
                if (self) emit self->pixel_progress(stage, step, total);
            },
            Qt::QueuedConnection);
    };
    control.log = [self](std::string_view line) {
        QMetaObject::invokeMethod(
            self, [self, text = QString::fromUtf8(line.data(), static_cast<int>(line.size()))] {
                if (self) emit self->pixel_log(text);
            },
            Qt::QueuedConnection);
    };
    start(
        [outcome, cancel, control, source = source_, inputs = std::move(inputs), channel]() mutable {
            try {
                auto fits = std::make_shared<PixelFits>();
                std::optional<backend::CountView> irf;
                if (inputs.irf_counts) irf.emplace(*inputs.irf_counts);
                fits->result = backend::fit_pixels(*source->cube, channel, irf, inputs.config, inputs.options,
                                                   source->path, control);
                fits->source = source;
                fits->channel = channel;
                fits->inputs = std::move(inputs);
                outcome->fits = std::move(fits);
            } catch (const CancelledError&) {
                outcome->cancelled = true;
            } catch (...) {
                outcome->error = std::current_exception();
            }
            // A failure other than CancelledError after a cancel was requested also counts as a
            // cancel.
            outcome->cancelled = outcome->cancelled || (outcome->error && cancel->requested());
        },
        [this, outcome] {
            // Clearing the token is what allows the next run to start.
            pixel_cancel_.reset();
            if (outcome->fits)
                emit pixels_fitted(outcome->fits);
            else if (outcome->cancelled)
                emit pixel_fits_stopped(true, QStringLiteral("Pixel fits cancelled."));
            else
                emit pixel_fits_stopped(false, message_of(outcome->error));
        });
}

void ImageWorker::cancel_pixel_fits() {
    if (pixel_cancel_) pixel_cancel_->request();
}

// Each click takes a new generation, so only the latest pixel's distribution is emitted. Bounds
// and λ are checked again on the job thread, and at() throws if the maps are smaller than the
// cube. The pixel's decay is refitted with a configuration derived from the run's settings, its
// global fit and the pixel's λ. The result keeps `fits` so the view can tell which run it belongs
// to.
void ImageWorker::fit_one_pixel(std::shared_ptr<const PixelFits> fits, std::size_t x, std::size_t y) {
    struct Outcome {
        std::shared_ptr<const PixelDistribution> distribution;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t generation = ++pixel_generation_;
    start(
        [outcome, fits = std::move(fits), x, y] {
            try {
                const ImageCube& cube = *fits->source->cube;
                if (x >= cube.width() || y >= cube.height())
                    throw InvalidValueError("The pixel lies outside the image.");
                const std::size_t p = y * cube.width() + x;
                const double lambda = fits->result.maps.lambda.at(p);
                if (!std::isfinite(lambda)) throw InvalidValueError("The pixel was not fitted: too few photons.");
                std::vector<double> decay(cube.bins());
                cube.pixel_decay(fits->channel, p, decay);
                std::optional<backend::CountView> irf;
                if (fits->inputs.irf_counts) irf.emplace(*fits->inputs.irf_counts);
                auto distribution = std::make_shared<PixelDistribution>();
                distribution->fit = backend::run_fit(
                    backend::CountView(decay), irf,
                    backend::pixel_fit_config(fits->inputs.config, fits->result.global, lambda), fits->source->path);
                distribution->fits = fits;
                distribution->x = x;
                distribution->y = y;
                outcome->distribution = std::move(distribution);
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome, generation] {
            if (generation != pixel_generation_) return;
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit pixel_distribution(outcome->distribution);
        });
}

void ImageWorker::export_pixel_maps(std::shared_ptr<const PixelFits> fits, std::filesystem::path folder) {
    struct Outcome {
        QStringList files;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    start(
        [outcome, fits = std::move(fits), folder = std::move(folder)] {
            try {
                const ImageSource& source = *fits->source;
                // A channel suffix is added only when the cube has several channels and the
                // channel's record number is known: record channel 2 gives "_ch2".
                const std::string suffix =
                    source.cube->channels() > 1 && fits->channel < source.record_channels.size()
                        ? velorin::format("_ch{}", source.record_channels[fits->channel])
                        : std::string();
                for (const std::filesystem::path& file : backend::write_pixel_maps(folder, suffix, fits->result))
                    outcome->files.push_back(QString::fromStdString(file.string()));
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome] {
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit maps_exported(outcome->files);
        });
}

// Loads the file's decay and refuses a file without a bin width. It then stores the counts, bin
// width and given lifetime as a reference calibration with a label naming the file, and emits them
// as `reference_read`.
void ImageWorker::read_reference(std::filesystem::path path, double lifetime_ns) {
    struct Outcome {
        std::shared_ptr<const backend::PhasorCalibrationSource> reference;
        QString label;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    start(
        [outcome, path = std::move(path), lifetime_ns] {
            try {
                const histogram_file_io::LoadedCurve curve = backend::load_histogram(path);
                if (!curve.bin_width_ns)
                    throw InvalidValueError(velorin::format(
                        "{}: the file does not state its bin width, which the calibration needs", curve.path.string()));
                auto reference = std::make_shared<backend::PhasorCalibrationSource>();
                reference->kind = backend::PhasorCalibrationSource::Kind::reference;
                reference->counts = curve.counts;
                reference->bin_width_ns = *curve.bin_width_ns;
                reference->reference_lifetime_ns = lifetime_ns;
                outcome->reference = std::move(reference);
                outcome->label = QString::fromStdString(velorin::format(
                    "calibrated by the reference {} of {:.4g} ns", curve.path.filename().string(), lifetime_ns));
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome] {
            if (outcome->error)
                emit failed(message_of(outcome->error));
            else
                emit reference_read(outcome->reference, outcome->label);
        });
}

// Runs the event loop so the queued `done` handlers can execute and lower running_jobs_; without
// that the count would never fall. It therefore relies on being called on this object's thread,
// and it sleeps 2 ms between checks.
void ImageWorker::wait() {
    while (running_jobs_ > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (running_jobs_ > 0) QThread::msleep(2);
    }
}

}  // namespace velorin::gui
