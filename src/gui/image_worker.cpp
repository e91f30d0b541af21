// SPDX-License-Identifier: MIT
#include "gui/image_worker.h"

#include <cmath>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMetaType>
#include <QThread>

namespace velorin::gui {

namespace {

void register_metatypes() {
    static const int analysis = qRegisterMetaType<std::shared_ptr<const ImageAnalysis>>(
        "std::shared_ptr<const velorin::gui::ImageAnalysis>");
    static const int region = qRegisterMetaType<std::shared_ptr<const RegionDecay>>(
        "std::shared_ptr<const velorin::gui::RegionDecay>");
    (void)analysis;
    (void)region;
}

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
        histogram.counts[static_cast<std::size_t>(j) * H::G_CELLS + static_cast<std::size_t>(i)] += 1.0;
    }
    return histogram;
}

ImageWorker::ImageWorker(QObject* parent) : QObject(parent) { register_metatypes(); }

ImageWorker::~ImageWorker() {
    for (const QPointer<QThread>& thread : threads_)
        if (thread) thread->wait();
}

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
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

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
                if (channel < source->record_channels.size()) record_channel = source->record_channels[channel];
                decay->curve = backend::region_curve(*source->cube, channel, source->bin_width_ns, region, source->path,
                                                     record_channel, source->sync_period_ns);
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

void ImageWorker::wait() {
    while (running_jobs_ > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (running_jobs_ > 0) QThread::msleep(2);
    }
}

}  // namespace velorin::gui
