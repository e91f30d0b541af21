// SPDX-License-Identifier: MIT
#include "gui/populations_table.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/export_folder.h"
#include "gui/graph.h"
#include "gui/qt_text.h"
#include "gui/stale_note.h"
#include "laplace_fit_backend/populations.h"
#include "laplace_fit_backend/result_tables.h"

namespace velorin::gui {

namespace {

// A result whose vectors do not match (a record built by hand) has no populations.
backend::PopulationAnalysis analysis_of(const backend::FitResult& result) {
    // If any length differs, for example 50 lifetimes but 49 photon fractions, the analysis is
    // empty: no table rows, no marks and zero averages as default-built.
    if (result.alpha.size() != result.tau_ns.size() || result.photon_fractions.size() != result.tau_ns.size())
        return {};
    return backend::analyse_populations(result);
}

// A cell showing a rounded number (or interval) and copying it unrounded.
struct Cell {
    QString shown;
    QString copied;  // empty: the shown text
};

// Shown to a number of significant digits but copied exact: 12.3456789 shows as "12.35" and copies
// as repr's text.
Cell number_cell(double x, int significant_digits = 4) {
    return {qstr(format("{:.{}g}", x, significant_digits)), qstr(repr(x))};
}

// Both ends are rounded to 4 significant digits and joined by an en dash; the copied text keeps
// the full ends.
Cell interval_cell(const backend::Interval& i) {
    return {qstr(format("{:.4g} – {:.4g}", i.low, i.high)), qstr(repr(i.low) + " – " + repr(i.high))};
}

}  // namespace

QString table_as_tsv(const QTableWidget& table) {
    QStringList header;
    for (int c = 0; c < table.columnCount(); ++c) {
        const QTableWidgetItem* h = table.horizontalHeaderItem(c);
        header << (h ? h->text() : QString());
    }
    // selectedIndexes lists every selected cell, so a row appears once per cell. Rows are kept
    // once each and sorted, so the output follows table order, not the order of clicking.
    QList<int> rows;
    for (const QModelIndex& index : table.selectionModel() ? table.selectionModel()->selectedIndexes()
                                                             : QModelIndexList())
        if (!rows.contains(index.row())) rows << index.row();
    std::sort(rows.begin(), rows.end());
    // With no selection, or no selection model, every row is copied.
    if (rows.isEmpty())
        for (int r = 0; r < table.rowCount(); ++r) rows << r;
    QString out = header.join(QLatin1Char('\t')) + QLatin1Char('\n');
    for (int r : rows) {
        QStringList cells;
        for (int c = 0; c < table.columnCount(); ++c) {
            const QTableWidgetItem* item = table.item(r, c);
            const QVariant exact = item ? item->data(COPY_TEXT_ROLE) : QVariant();
            // A missing item still gives an empty field, so every line keeps one field per column
            // and stays aligned with the header.
            cells << (exact.isValid() ? exact.toString() : item ? item->text() : QString());
        }
        out += cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return out;
}

void enable_tsv_copy(QTableWidget* table) {
    // Parented to the table, the action is deleted with it. WidgetWithChildrenShortcut makes
    // Ctrl+C act only while the focus is inside this table.
    auto* copy = new QAction(table);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(copy, &QAction::triggered, table,
                     [table] { QApplication::clipboard()->setText(table_as_tsv(*table)); });
    table->addAction(copy);
}

void mark_populations(Graph& graph, const backend::FitResult& result, const backend::BootstrapResult* bootstrap) {
    // Drawing rescales to all data; keep the lifetime view the distribution chose.
    const QCPRange chosen_view = graph.x_axis()->range();
    // The band needs both percentile vectors to be exactly as long as the lifetimes; otherwise no
    // band is drawn, but the marks still are.
    if (bootstrap != nullptr && bootstrap->photon_fraction_low68.size() == result.tau_ns.size() &&
        bootstrap->photon_fraction_high68.size() == result.tau_ns.size()) {
        // The band placed on the fit, as the interval columns are: the samples'
        // own percentiles sit below a peak the refits broaden, and would show
        // the fit outside its own band. Filled under the distribution, in ascending τ.
        std::vector<double> tau(result.tau_ns.rbegin(), result.tau_ns.rend());
        // All three vectors are reversed together, so each τ keeps its own low and high value.
        std::vector<double> low(bootstrap->photon_fraction_low68.rbegin(), bootstrap->photon_fraction_low68.rend());
        std::vector<double> high(bootstrap->photon_fraction_high68.rbegin(), bootstrap->photon_fraction_high68.rend());
        LineStyle band;
        band.color = QColor(QStringLiteral("#4f86b8"));
        band.width = 0.5;
        band.opacity = 0.35;
        band.label = qstr(format("68% band ({} samples)", bootstrap->samples));
        graph.add_filled_band(tau, low, high, band);
    }
    const backend::PopulationAnalysis analysis = analysis_of(result);
    for (std::size_t p = 0; p < analysis.populations.size(); ++p) {
        const backend::Population& pop = analysis.populations[p];
        LineStyle mark;
        // Populations at the grid end are drawn grey, the others green.
        mark.color = pop.at_grid_end ? QColor(QStringLiteral("#8a8a8a")) : QColor(QStringLiteral("#2e7d4f"));
        mark.width = 0.9;
        mark.dashed = true;
        // Numbering starts at 1, matching the table's "#" column: for example "2 3.125 ns (grid
        // end)".
        mark.label = qstr(format("{} {:.4g} ns{}", p + 1, pop.tau_geometric_ns, pop.at_grid_end ? " (grid end)" : ""));
        graph.add_vertical_line(pop.tau_geometric_ns, mark);
    }
    // Only population marks turn the legend on; a band alone does not.
    if (!analysis.populations.empty()) graph.show_legend(8.0);
    graph.x_axis()->setRange(chosen_view);
}

PopulationsPanel::PopulationsPanel(Dialogs dialogs, std::function<void(const QString&)> log, QWidget* parent)
    : QWidget(parent), dialogs_(std::move(dialogs)), log_(std::move(log)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The table and the averages under one cover, the export buttons outside
    // it: they stay plain while they still export the result shown.
    auto* shown = new QWidget;
    auto* shown_layout = new QVBoxLayout(shown);
    shown_layout->setContentsMargins(0, 0, 0, 0);
    shown_layout->addWidget(new QLabel(QStringLiteral("Populations")));
    // Starts with two columns and no rows; show_result rebuilds the columns for each result.
    table = new QTableWidget(0, 2);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setAlternatingRowColors(true);
    enable_tsv_copy(table);
    shown_layout->addWidget(table, 1);
    averages_label = new QLabel;
    averages_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown_layout->addWidget(averages_label);
    layout->addWidget(shown, 1);
    stale_note = new StaleNote(shown);
    export_distribution_button = new QPushButton(QStringLiteral("Export distribution (CSV)…"));
    export_populations_button = new QPushButton(QStringLiteral("Export populations (CSV)…"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {export_distribution_button, export_populations_button}) {
        // The exports stay off until show_result stores a result.
        b->setEnabled(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    connect(export_distribution_button, &QPushButton::clicked, this, [this] { _export_distribution(); });
    connect(export_populations_button, &QPushButton::clicked, this, [this] { _export_populations(); });
}

void PopulationsPanel::show_result(const backend::FitResult& result, const backend::BootstrapResult* bootstrap) {
    result_ = result;
    // Only a pointer is passed, so the bootstrap is copied; exports later use this copy, not the
    // caller's object.
    if (bootstrap) bootstrap_ = *bootstrap;
    else bootstrap_.reset();
    const backend::PopulationAnalysis analysis = analysis_of(result);
    // Interval columns appear only when the bootstrap has one entry per population. Otherwise the
    // table shows 8 columns instead of 11, and the band in mark_populations is decided separately.
    const bool intervals = bootstrap != nullptr && bootstrap->populations.size() == analysis.populations.size();

    // Each interval beside its value, and the grid-end flag beside the
    // lifetime, so that a narrow window shows them before the columns it
    // scrolls away.
    QStringList header = {QStringLiteral("#"), QStringLiteral("Lifetime (ns)")};
    if (intervals) header << QStringLiteral("Lifetime 68% (ns)");
    header << QStringLiteral("Note") << QStringLiteral("Photon fraction");
    if (intervals) header << QStringLiteral("Photon fraction 68%");
    header << QStringLiteral("FWHM (ns)");
    if (intervals) header << QStringLiteral("FWHM 68% (ns)");
    header << QStringLiteral("Peak (ns)") << QStringLiteral("Mean (ns)") << QStringLiteral("Amplitude fraction");
    // clear drops the previous items and header labels; the row count is set again below.
    table->clear();
    table->setColumnCount(header.size());
    table->setHorizontalHeaderLabels(header);
    const backend::LifetimeAverages& a = analysis.averages;
    // The averages are written even when the analysis has no populations.
    averages_label->setText(qstr(format(
        "Mean lifetime, intensity-weighted: {:.4g} ns · amplitude-weighted: {:.4g} ns\n"
        "Without end-of-grid populations: {:.4g} ns · {:.4g} ns",
        a.intensity_mean_ns, a.amplitude_mean_ns, a.intensity_mean_interior_ns, a.amplitude_mean_interior_ns)));
    table->setRowCount(static_cast<int>(analysis.populations.size()));
    int row = 0;
    for (std::size_t p = 0; p < analysis.populations.size(); ++p, ++row) {
        const backend::Population& pop = analysis.populations[p];
        const backend::PopulationIntervals* b = intervals ? &bootstrap->populations[p] : nullptr;
        // Cells are pushed in the same order as the header, with the interval cells only when b is
        // set, so column c always matches its header.
        std::vector<Cell> cells = {{QString::number(p + 1), {}}, number_cell(pop.tau_geometric_ns)};
        if (b) cells.push_back(interval_cell(b->tau_geometric_ns));
        cells.push_back({pop.at_grid_end ? QStringLiteral("end of grid") : QString(), {}});
        cells.push_back(number_cell(pop.photon_fraction));
        if (b) cells.push_back(interval_cell(b->photon_fraction));
        // FWHM is shown to 3 significant digits, the other numbers to 4.
        cells.push_back(number_cell(pop.fwhm_ns, 3));
        if (b) cells.push_back(interval_cell(b->fwhm_ns));
        for (double x : {pop.tau_peak_ns, pop.tau_mean_ns, pop.amplitude_fraction}) cells.push_back(number_cell(x));
        for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
            auto* item = new QTableWidgetItem(cells[static_cast<std::size_t>(c)].shown);
            // The count and note cells have no copy text, so table_as_tsv copies their shown text.
            if (!cells[static_cast<std::size_t>(c)].copied.isEmpty())
                item->setData(COPY_TEXT_ROLE, cells[static_cast<std::size_t>(c)].copied);
            table->setItem(row, c, item);
        }
    }
    table->resizeColumnsToContents();
    // Both exports are enabled here regardless of any earlier set_exports_enabled(false).
    export_distribution_button->setEnabled(true);
    export_populations_button->setEnabled(true);
}

void PopulationsPanel::withdraw_result() {
    // The table keeps its rows, but export_csv now returns at once because no result is stored.
    result_.reset();
    bootstrap_.reset();
    set_exports_enabled(false);
}

void PopulationsPanel::set_stale_note(const QString& note) { stale_note->set_note(note); }

void PopulationsPanel::set_exports_enabled(bool enabled) {
    for (QPushButton* b : {export_distribution_button, export_populations_button})
        b->setEnabled(enabled && result_.has_value());
}

void PopulationsPanel::_export_distribution() {
    export_csv(QStringLiteral("Save the lifetime distribution"), "distribution", false);
}

void PopulationsPanel::_export_populations() {
    export_csv(QStringLiteral("Save the lifetime populations"), "populations", true);
}

void PopulationsPanel::export_csv(const QString& caption, const char* suffix, bool populations) {
    if (!result_) return;
    // The suggested name joins the data file's stem, the fit method and the suffix. For example,
    // /d/decay.txt with "poisson_mle" and "populations" gives
    // /d/decay_poisson_mle_populations.csv.
    const std::filesystem::path start =
        result_->data_path.parent_path() /
        (result_->data_path.stem().string() + "_" + result_->fit_method + "_" + suffix + ".csv");
    const QString chosen = dialogs_.save_file(this, caption,
                                              export_folder_ ? export_folder_->start_file(start) : native_text(start),
                                              QStringLiteral("CSV tables (*.csv);;All files (*)"));
    // An empty answer means the dialog was cancelled, so nothing is written.
    if (chosen.isEmpty()) return;
    const backend::BootstrapResult* band = bootstrap_ ? &*bootstrap_ : nullptr;
    try {
        // The populations table recomputes the analysis straight from the stored result, without
        // analysis_of's length check.
        const std::string text = populations
                                     ? backend::populations_csv(*result_, backend::analyse_populations(*result_), band)
                                     : backend::distribution_csv(*result_, band);
        // The path write_table returns, not the chosen name, is what is remembered and logged.
        const std::filesystem::path written = backend::write_table(to_path(chosen), text);
        if (export_folder_) export_folder_->remember_file(written);
        log_(qstr(format("Table exported to: {}\n", written.string())));
    } catch (const std::exception& e) {
        dialogs_.critical(this, QStringLiteral("Export failed"), QString::fromUtf8(e.what()));
        log_(qstr(format("ERROR exporting a table: {}\n", e.what())));
    }
}

}  // namespace velorin::gui
