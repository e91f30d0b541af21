// SPDX-License-Identifier: MIT
// Construction of the main window: layout, controls, style, persisted settings, close.
#include "gui/fit_main_window.h"
#include "gui/populations_table.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QShortcut>
#include <QScreen>
#include <QGuiApplication>
#include <QStackedWidget>
#include <QSplitter>
#include <QFrame>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/legend_menu.h"
#include "gui/mnemonics.h"
#include "gui/figure_canvas.h"
#include "gui/graph.h"
#include "gui/input_preview.h"
#include "gui/results_view.h"
#include "gui/navigation_toolbar.h"
#include "gui/plot_panel.h"
#include "gui/spin_boxes.h"
#include "gui/stale_note.h"

namespace velorin::gui {

namespace internal {

// The last three rules grey out disabled controls: the colours above apply to
// every state, so without them a disabled control would look enabled. The
// first rule paints menus and list popups too, which hides Qt's own highlight
// of the item under the mouse or the keyboard: the menu and popup rules
// bring it back.
const char* const STYLE_SHEET = R"(
QMainWindow, QWidget { background: #f4f5f6; color: #20262c; }
QLabel#appTitle { font-size: 18px; font-weight: 600; color: #273747; }
QLabel#methodLabel { color: #4b5966; padding: 5px 9px; border: 1px solid #c8cdd2; border-radius: 3px; background: #eef0f2; }
QLabel#footer { color: #626b73; font-size: 11px; padding-top: 2px; }
QGroupBox { font-weight: 600; border: 1px solid #c7ccd1; border-radius: 4px; margin-top: 9px; padding-top: 8px; background: #fafafa; }
QGroupBox::title { subcontrol-origin: margin; left: 9px; padding: 0px 4px; }
QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox, QPlainTextEdit, QTableWidget { background: white; border: 1px solid #bcc3c9; border-radius: 2px; }
QPushButton { background: #e7eaed; border: 1px solid #aeb6bd; border-radius: 3px; padding: 6px 10px; }
QPushButton:hover { background: #dde2e6; }
QPushButton#runButton { background: #40576b; color: white; font-weight: 600; padding: 9px; border: 1px solid #344958; }
QPushButton#runButton:hover { background: #354b5e; }
QPushButton#runButton:disabled { background: #9ca5ac; }
QTabWidget::pane { border: 1px solid #c4c9ce; background: white; }
QTabBar::tab { padding: 7px 13px; background: #e4e7e9; }
QTabBar::tab:selected { background: white; }
QWidget:disabled { color: #9aa2a9; }
QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QComboBox:disabled { background: #eef0f2; }
QPushButton:disabled { background: #eef0f2; border-color: #cdd2d6; }
QSpinBox, QDoubleSpinBox { padding-right: 16px; }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 16px; border-left: 1px solid #d3d8dc; background: #eef0f2; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 16px; border-left: 1px solid #d3d8dc; background: #eef0f2; }
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::down-button:hover { background: #dde2e6; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow, QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: none; width: 0px; height: 0px; }
QMenuBar::item:selected, QMenu::item:selected { background: #cdd9e4; color: #1b2630; }
QMenu::item { padding: 4px 22px 4px 22px; }
QMenu::item:disabled { color: #9aa2a9; }
QMenu::separator { height: 1px; background: #c8cdd2; margin: 3px 6px; }
QComboBox QAbstractItemView { selection-background-color: #cdd9e4; selection-color: #1b2630; }
QLabel#resultWarningNote { background: #fdecd6; color: #6a3b08; border: 1px solid #e0a96a; border-radius: 3px; padding: 5px 9px; }
QLabel#edgeNote { color: #5b6b7a; font-size: 8pt; }
QLabel#staleNoteText { background: #fff6d8; color: #5a4a1a; border: 1px solid #d9c48a; border-radius: 3px; padding: 4px 10px; font-weight: 600; }
)";

// Switches the graphs of a figure to compact fonts while its canvas is small,
// so axis labels and titles stay inside their graphs on a small screen.
class CompactWhenSmall : public QObject {
public:
    // Height taken off the whole canvas for the figure's own title before it is shared among the
    // rows.
    static constexpr int FIGURE_TITLE_PIXELS = 28;
    // Taken off each row's share for the x axis and the graph's title around the rotated y label.
    static constexpr int Y_LABEL_MARGIN_PIXELS = 30;

    // The watcher is the canvas's child, so it is deleted with the canvas and needs no other
    // owner.
    CompactWhenSmall(Figure& figure, QWidget* canvas) : QObject(canvas), figure_(figure) {
        canvas->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Always returns false, so the canvas still receives and handles its own resize.
        if (event->type() != QEvent::Resize) return false;
        const QSize size = static_cast<QWidget*>(watched)->size();
        // Integer pixels per cell decide the mode. For example, a 900 × 500 canvas with 2 rows and
        // 1 column gives 500 / 2 = 250 < 300, so it is compact even though 900 pixels of width
        // would be enough.
        const bool compact = size.height() / figure_.rows() < 300 || size.width() / figure_.columns() < 420;
        // A rotated y label longer than its row would run into the figure's
        // title or the row below: it gets the row's height less the room of the
        // title (figure and graph) and the x axis around it.
        const double row = static_cast<double>(size.height() - FIGURE_TITLE_PIXELS) / figure_.rows();
        // Every graph gets the same mode and room, so the graphs of one figure never mix font
        // sizes.
        for (int g = 0; g < figure_.graph_count(); ++g) {
            figure_.graph(g).set_compact(compact);
            figure_.graph(g).set_y_label_room(row - Y_LABEL_MARGIN_PIXELS);
        }
        // Only a FigureCanvas is asked to repaint. Several resizes before the next event-loop turn
        // merge into one repaint.
        if (auto* canvas = qobject_cast<FigureCanvas*>(watched)) canvas->request_redraw();
        return false;
    }

private:
    Figure& figure_;
};

// The layout takes each widget as the row's child, with its stretch factor. Zero margins let the
// row line up with the single controls of a form.
QWidget* row_of(std::initializer_list<std::pair<QWidget*, int>> widgets) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const auto& [widget, stretch] : widgets) layout->addWidget(widget, stretch);
    return row;
}

// A control with its note in a smaller line under it: beside it, the note would
// widen the settings panel past its maximum width.
QWidget* with_note(QWidget* control, QLabel* note) {
    // Spacing of one pixel keeps the note visually attached to its control. The object name gives
    // it the edgeNote rule of the style sheet: a small, muted font.
    auto* field = new QWidget;
    auto* column = new QVBoxLayout(field);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    column->addWidget(control);
    note->setObjectName(QStringLiteral("edgeNote"));
    column->addWidget(note);
    return field;
}

// The group owns the new form layout. Callers pass the same variable to every call, so after each
// call their rows go into the newest group.
QGroupBox* form_group(const QString& title, QFormLayout*& form) {
    auto* group = new QGroupBox(title);
    form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return group;
}

QCheckBox* check_box(const QString& text, bool checked) {
    auto* box = new QCheckBox(text);
    box->setChecked(checked);
    return box;
}

}  // namespace internal

// Range and decimals are set before the value: set first, the value would be clamped to the spin
// box's default range or rounded to its default decimals. Without keyboard tracking, valueChanged
// comes when editing ends, not on each keystroke.
QDoubleSpinBox* make_double(double value, double minimum, double maximum, int decimals, double step,
                            const QString& suffix) {
    auto* box = new NumberSpinBox;
    box->setRange(minimum, maximum);
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setValue(value);
    box->setKeyboardTracking(false);
    if (!suffix.isEmpty()) box->setSuffix(QStringLiteral(" ") + suffix);
    box->setMinimumWidth(145);
    return box;
}

// As make_double: range before value, and no valueChanged while the user is still typing.
QSpinBox* make_integer(int value, int minimum, int maximum, const QString& suffix) {
    auto* box = new IntegerSpinBox;
    box->setRange(minimum, maximum);
    box->setSingleStep(1);
    box->setValue(value);
    box->setKeyboardTracking(false);
    if (!suffix.isEmpty()) box->setSuffix(QStringLiteral(" ") + suffix);
    box->setMinimumWidth(145);
    return box;
}

// Replaces a fixed suffix with one that follows the value: 1 shows " round", 2 shows " rounds".
// The box is the connection's context, so the lambda cannot outlive the box it writes to.
void counted_suffix(QSpinBox* box, const QString& one, const QString& many) {
    const auto update = [box, one, many](int value) {
        box->setSuffix(QStringLiteral(" ") + (value == 1 ? one : many));
    };
    update(box->value());
    QObject::connect(box, qOverload<int>(&QSpinBox::valueChanged), box, update);
}

// 90 % of the available screen, capped at 1450 × 900. For example, a 1366 × 728 area gives 1229 ×
// 655. With no screen size known, the cap is used as it is.
QSize first_start_size(const QSize& available) {
    if (!available.isValid() || available.isEmpty()) return {1450, 900};
    return {std::min(1450, static_cast<int>(0.9 * available.width())),
            std::min(900, static_cast<int>(0.9 * available.height()))};
}

QSize available_screen_size() {
    // Without a primary screen the size is invalid, and first_start_size then falls back to its
    // cap.
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry().size() : QSize();
}

// An absolute tolerance of 1e-8 plus a relative one of 1e-5 of the reference. For example,
// reference 0.016 and a = 0.0160001 differ by 1e-7, which is within 1.7e-7. The tolerance scales
// with the reference only, so swapping the arguments can change the answer.
bool bin_widths_close(double a, double reference) { return std::abs(a - reference) <= 1e-8 + 1e-5 * std::abs(reference); }

FitMainWindow::FitMainWindow(Dialogs dialogs_, QWidget* parent)
    : QMainWindow(parent), settings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION), dialogs(std::move(dialogs_)) {
    // Before any saved value exists, file dialogs start in the program's own folder.
    last_directory = settings.value(QStringLiteral("last_directory"), QCoreApplication::applicationDirPath()).toString();

    setWindowTitle(APP_TITLE);
    // Small enough for a 1366 × 768 screen after its panels and title bar.
    setMinimumSize(1000, 600);
    const QByteArray geometry = settings.value(QStringLiteral("geometry")).toByteArray();
    // The first start, or geometry that no longer fits any screen, falls back to the size derived
    // from the screen.
    if (geometry.isEmpty() || !restoreGeometry(geometry)) resize(first_start_size(available_screen_size()));

    // Every widget must exist before menu letters are assigned and before signals are connected.
    _build_ui();
    // Alt+letter on the menus' items and the main buttons, each letter once per
    // group; the menu bar's own letters are the buttons' group's too. The run
    // button changes its text with its role and is reached by Ctrl+R and F5.
    QString menu_letters;
    // The menu titles' letters are collected so that the buttons below avoid them. Each menu's
    // items get letters of their own, unique only within that menu.
    for (QAction* menu : menuBar()->actions()) {
        menu_letters += mnemonic_of(menu->text());
        if (menu->menu()) assign_mnemonics(menu->menu()->actions());
    }
    // These buttons get letters distinct from one another and from the menu titles, so Alt+letter
    // never has two targets in the window.
    assign_mnemonics({load_decay_button, load_irf_button, use_whole_record_button, results->export_npz_button(),
                      results->export_traces_button(), results->export_figures_button(),
                      results->populations_panel()->export_distribution_button,
                      results->populations_panel()->export_populations_button, clear_log_button, save_log_button},
                     menu_letters);
    // Enabled states and the preview first follow the controls' defaults. A restore that fails
    // therefore still leaves a consistent window.
    _connect_controls();
    _update_enabled_states();
    _update_preview();
    // The last session's fit settings. A kept text this version cannot read or
    // a control cannot hold is dropped, with a line saying why.
    try {
        // _config() reads the controls, still at their defaults here. An empty result means
        // nothing was kept, and no line is logged.
        if (const auto last = settings_store.restore(_config())) {
            _apply_settings(last->config, QStringLiteral("the last session's settings"));
            if (last->bootstrap.samples)
                bootstrap_samples->setValue(static_cast<int>(std::min<std::int64_t>(*last->bootstrap.samples, bootstrap_samples->maximum())));
            if (last->bootstrap.seed)
                bootstrap_seed->setValue(static_cast<int>(std::min<std::int64_t>(*last->bootstrap.seed, bootstrap_seed->maximum())));
            _append_log(QStringLiteral("Fit settings of the last session restored (File ▸ Reset settings to defaults "
                                       "brings back the defaults).\n"));
        }
    } catch (const std::exception& error) {
        // The unreadable settings are dropped, so the same error does not come back at the next
        // start.
        settings_store.clear();
        _append_log(QStringLiteral("The last session's settings were not restored: ") + QString::fromUtf8(error.what()) +
                    QStringLiteral("\n"));
    }

    _append_log(QStringLiteral("Ready. Load a decay and choose an experimental or synthetic IRF.\n"));
    _append_log(QStringLiteral("Choose poisson_wls, unweighted_nnls, or poisson_mle (MLE / MLS).\n"));
}

// The panels' canvases hold the figures' drawing surfaces: delete the widgets
// before the figures they show.
FitMainWindow::~FitMainWindow() {
    // A thread object destroyed while its thread runs ends the process, so the
    // thread must end first. Its quit normally arrives through this thread's
    // event queue, which nobody runs any more: ask for it here. A fit still in
    // progress (closing the window refuses meanwhile) has nobody to show its
    // result to, so it is cancelled.
    if (_thread != nullptr) {
        // The cancel request goes first, so the fit can notice it and return. wait() then blocks
        // until the thread has really finished. The token may be absent.
        if (_cancel_token) _cancel_token->request();
        _thread->quit();
        _thread->wait();
    }
    // Removed and deleted here, the widgets go while the window's members, the figures among them,
    // still exist. QWidget's own destructor would delete them only after those members were
    // destroyed.
    delete takeCentralWidget();
}

void FitMainWindow::_build_ui() {
    // Set on the window, the sheet applies to every child widget, including menus, popups and
    // dialogs parented to it.
    setStyleSheet(QString::fromUtf8(internal::STYLE_SHEET));

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 8, 10, 6);
    layout->setSpacing(7);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(APP_TITLE);
    title->setObjectName(QStringLiteral("appTitle"));
    auto* method = new QLabel(QStringLiteral("Solver: selectable · non-negative regularized fit"));
    method->setObjectName(QStringLiteral("methodLabel"));
    header->addWidget(title);
    header->addStretch();
    header->addWidget(method);
    layout->addLayout(header);

    vertical_splitter = new QSplitter(Qt::Vertical);
    work_splitter = new QSplitter(Qt::Horizontal);
    work_splitter->addWidget(_build_settings_panel());
    _add_settings_reference_tooltips();
    work_splitter->addWidget(_build_result_tabs());
    // With stretch 0 on the settings and 1 on the results, extra width always goes to the graphs.
    // The sizes below are only the starting split.
    work_splitter->setStretchFactor(0, 0);
    work_splitter->setStretchFactor(1, 1);
    work_splitter->setSizes({425, 1025});
    vertical_splitter->addWidget(work_splitter);
    vertical_splitter->addWidget(_build_log_panel());
    vertical_splitter->setStretchFactor(0, 4);
    vertical_splitter->setStretchFactor(1, 1);
    // On a short screen the log gives up room to the graphs.
    const int log_height = std::clamp(height() / 6, 100, 190);
    // The work area is asked for at least 680 pixels even when the window is shorter than that
    // plus the log.
    vertical_splitter->setSizes({std::max(680, height() - log_height), log_height});
    layout->addWidget(vertical_splitter, 1);

    footer = new QLabel(AUTHOR_LINE);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(footer);

    setCentralWidget(central);
    statusBar()->showMessage(QStringLiteral("Ready"));
    fit_progress = new QProgressBar;
    fit_progress->setRange(0, 0);  // indeterminate: a fit reports no fraction done
    fit_progress->setMaximumWidth(160);
    fit_progress->setMaximumHeight(14);
    fit_progress->setTextVisible(false);
    fit_progress->hide();
    statusBar()->addPermanentWidget(fit_progress);

    _build_file_menu();
    _enable_file_drops();
}

QWidget* FitMainWindow::_build_settings_panel() {
    using internal::check_box;
    // The input group and the run button stay in view above and below the
    // scrolling settings, whatever the screen's height.
    settings_column = new QWidget;
    // Together with stretch factor 0, these bounds keep the settings column between 400 and 475
    // pixels whatever the window's width.
    settings_column->setMinimumWidth(400);
    settings_column->setMaximumWidth(475);
    auto* column = new QVBoxLayout(settings_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    settings_scroll = new QScrollArea;
    // The content follows the scroll area's width, so a horizontal bar appears only when a row
    // cannot shrink enough.
    settings_scroll->setWidgetResizable(true);
    settings_scroll->setFrameShape(QFrame::NoFrame);
    // A wide value (an image's bin width, say) must stay reachable rather than be cut off.
    settings_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(7, 2, 7, 7);
    layout->setSpacing(5);

    // 1 · Input files and IRF source
    auto* input_group = new QGroupBox(QStringLiteral("1 · Input files and IRF source"));
    input_group_box = input_group;
    auto* input = new QVBoxLayout(input_group);
    auto* help = new QLabel(QStringLiteral(
        "Accepted: PicoHarp .phd, MultiHarp .phu, time-tagged .ptu, TimeHarp 200 .thd, PicoQuant ASCII, or generic "
        "2-column ASCII (time in ns, signal)."));
    help->setObjectName(QStringLiteral("inputFormatHelp"));
    help->setWordWrap(true);
    input->addWidget(help);
    load_decay_button = new QPushButton(QStringLiteral("Load decay…"));
    decay_path = new QLineEdit;
    decay_path->setReadOnly(true);
    decay_path->setPlaceholderText(QStringLiteral("No decay loaded"));
    // Stretch 1 lets the read-only path take all the width the button leaves.
    input->addWidget(internal::row_of({{load_decay_button, 0}, {decay_path, 1}}));
    decay_metadata = new QLabel(QStringLiteral("Channels: —    bin width: —"));
    decay_metadata->setWordWrap(true);
    input->addWidget(decay_metadata);
    decay_channel_selector = new QComboBox;
    decay_channel_row = internal::row_of({{new QLabel(QStringLiteral("Decay PHU channel")), 0}, {decay_channel_selector, 1}});
    decay_channel_row->hide();
    input->addWidget(decay_channel_row);
    real_irf_radio = new QRadioButton(QStringLiteral("Experimental IRF"));
    real_irf_radio->setChecked(true);
    gaussian_irf_radio = new QRadioButton(QStringLiteral("Synthetic Gaussian"));
    // The group is exclusive, so exactly one IRF source is checked at a time: the experimental one
    // at start.
    irf_source_group = new QButtonGroup(this);
    irf_source_group->setExclusive(true);
    irf_source_group->addButton(real_irf_radio);
    irf_source_group->addButton(gaussian_irf_radio);
    input->addWidget(internal::row_of({{real_irf_radio, 0}, {gaussian_irf_radio, 0}}));
    load_irf_button = new QPushButton(QStringLiteral("Load IRF…"));
    irf_path = new QLineEdit;
    irf_path->setReadOnly(true);
    irf_path->setPlaceholderText(QStringLiteral("No experimental IRF loaded"));
    input->addWidget(internal::row_of({{load_irf_button, 0}, {irf_path, 1}}));
    irf_metadata = new QLabel(QStringLiteral("Channels: —    bin width: —"));
    irf_metadata->setWordWrap(true);
    input->addWidget(irf_metadata);
    irf_channel_selector = new QComboBox;
    irf_channel_row = internal::row_of({{new QLabel(QStringLiteral("IRF PHU channel")), 0}, {irf_channel_selector, 1}});
    irf_channel_row->hide();
    input->addWidget(irf_channel_row);
    input->setContentsMargins(7, 4, 7, 5);
    input->setSpacing(3);
    // The side margins of 7 pixels match those of the scrolling content, so the fixed input group
    // lines up with the groups below it.
    auto* input_margin = new QVBoxLayout;
    input_margin->setContentsMargins(7, 2, 7, 0);
    input_margin->addWidget(input_group);
    column->addLayout(input_margin);

    // A default-constructed config gives every control its starting value, so these stay in step
    // with the backend's defaults.
    const backend::FitConfig defaults;
    // Each form_group call below points this at its own new form.
    QFormLayout* form = nullptr;

    // 2 · Acquisition and preprocessing
    layout->addWidget(internal::form_group(QStringLiteral("2 · Acquisition and preprocessing"), form));
    dt = make_double(defaults.dt, 1e-9, 1e6, 9, 0.001, QStringLiteral("ns/bin"));
    form->addRow(QStringLiteral("Bin width dt"), dt);
    start_data = make_integer(static_cast<int>(defaults.start_data), 0, 10'000'000, QStringLiteral("bins"));
    start_data_note = new QLabel;
    form->addRow(QStringLiteral("First analysis bin"), internal::with_note(start_data, start_data_note));
    maxtime = make_double(defaults.maxtime, 1e-6, 1e9, 6, 10.0, QStringLiteral("ns"));
    maxtime->setToolTip(QStringLiteral("Legacy-compatible absolute record stop: stop bin = int(record stop time / dt)."));
    form->addRow(QStringLiteral("Record stop time"), _record_stop_field());
    back = check_box(QStringLiteral("Subtract measured background"), defaults.back);
    form->addRow(back);
    background_start_bin = make_integer(static_cast<int>(defaults.background_start_bin), 0, 10'000'000, QStringLiteral("bins"));
    background_start_note = new QLabel;
    form->addRow(QStringLiteral("Data background start"), internal::with_note(background_start_bin, background_start_note));
    // The minimum of 1, where the start's minimum is 0, keeps this end of an exclusive window from
    // ever being 0.
    background_stop_bin = make_integer(static_cast<int>(defaults.background_stop_bin), 1, 10'000'000, QStringLiteral("bins"));
    background_stop_note = new QLabel;
    form->addRow(QStringLiteral("Data background stop"), internal::with_note(background_stop_bin, background_stop_note));
    irf_background_start_bin =
        make_integer(static_cast<int>(defaults.irf_background_start_bin), 0, 10'000'000, QStringLiteral("bins"));
    irf_background_start_note = new QLabel;
    form->addRow(QStringLiteral("IRF background start"),
                 internal::with_note(irf_background_start_bin, irf_background_start_note));
    irf_background_stop_bin =
        make_integer(static_cast<int>(defaults.irf_background_stop_bin), 1, 10'000'000, QStringLiteral("bins"));
    irf_background_stop_note = new QLabel;
    form->addRow(QStringLiteral("IRF background stop"),
                 internal::with_note(irf_background_stop_bin, irf_background_stop_note));

    // 3 · IRF and offset
    layout->addWidget(internal::form_group(QStringLiteral("3 · IRF and offset"), form));
    irf_sigma_ns = make_double(defaults.irf_sigma_ns, 1e-9, 1e6, 6, 0.01, QStringLiteral("ns"));
    form->addRow(QStringLiteral("Gaussian sigma"), irf_sigma_ns);
    auto_offset = check_box(QStringLiteral("Find offset automatically"), defaults.auto_offset);
    form->addRow(auto_offset);
    offset_irf = make_double(defaults.offset_irf, -1e6, 1e6, 6, 0.1, QStringLiteral("bins"));
    offset_irf->setToolTip(QStringLiteral(
        "Experimental: fractional sampling shift. Synthetic: Gaussian centre within the cropped window."));
    offset_label = new QLabel(QStringLiteral("Manual offset"));
    form->addRow(offset_label, offset_irf);
    offset_search_min = make_double(defaults.offset_search_min, -1e6, 1e6, 6, 1.0, QStringLiteral("bins"));
    form->addRow(QStringLiteral("Automatic search minimum"), offset_search_min);
    offset_search_max = make_double(defaults.offset_search_max, -1e6, 1e6, 6, 1.0, QStringLiteral("bins"));
    form->addRow(QStringLiteral("Automatic search maximum"), offset_search_max);

    // 4 · Rise-time model
    layout->addWidget(internal::form_group(QStringLiteral("4 · Rise-time model"), form));
    include_rise_time = check_box(QStringLiteral("Include a rise time"), defaults.include_rise_time);
    form->addRow(include_rise_time);
    auto_rise = check_box(QStringLiteral("Find rise time automatically"), defaults.auto_rise);
    form->addRow(auto_rise);
    tau_rise_fixed = make_double(defaults.tau_rise_fixed, 1e-9, 1e9, 6, 0.01, QStringLiteral("ns"));
    form->addRow(QStringLiteral("Fixed rise time"), tau_rise_fixed);
    tau_rise_min = make_double(defaults.tau_rise_min, 1e-9, 1e9, 6, 0.01, QStringLiteral("ns"));
    form->addRow(QStringLiteral("Rise search minimum"), tau_rise_min);
    tau_rise_max = make_double(defaults.tau_rise_max, 1e-9, 1e9, 6, 0.1, QStringLiteral("ns"));
    form->addRow(QStringLiteral("Rise search maximum"), tau_rise_max);
    auto_tau_rise_max = check_box(QStringLiteral("Cap upper bound from peak delay"), defaults.auto_tau_rise_max);
    auto_tau_rise_max->setToolTip(
        QStringLiteral("The legacy peak-delay cap is available when both rise and offset are automatic."));
    form->addRow(auto_tau_rise_max);
    n_alternating_iter = make_integer(static_cast<int>(defaults.n_alternating_iter), 1, 1000, QStringLiteral("rounds"));
    // Overrides the fixed suffix from make_integer with the singular and plural forms.
    counted_suffix(n_alternating_iter, QStringLiteral("round"), QStringLiteral("rounds"));
    form->addRow(QStringLiteral("Alternating iterations"), n_alternating_iter);

    // 5 · Lifetime/rate grid
    layout->addWidget(internal::form_group(QStringLiteral("5 · Lifetime/rate grid"), form));
    k_min = make_double(defaults.k_min, 1e-12, 1e12, 9, 0.0001, QStringLiteral("ns⁻¹"));
    k_min_lifetime = new QLabel;
    form->addRow(QStringLiteral("Minimum rate k_min"), internal::row_of({{k_min, 1}, {k_min_lifetime, 0}}));
    k_max = make_double(defaults.k_max, 1e-12, 1e12, 6, 1.0, QStringLiteral("ns⁻¹"));
    k_max_lifetime = new QLabel;
    form->addRow(QStringLiteral("Maximum rate k_max"), internal::row_of({{k_max, 1}, {k_max_lifetime, 0}}));
    // Both rate boxes refresh both lifetime labels. The call after the loop fills them before any
    // change.
    for (QDoubleSpinBox* box : {k_min, k_max})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double) { _update_lifetime_labels(); });
    _update_lifetime_labels();
    M = make_integer(static_cast<int>(defaults.M), 3, 10000, QStringLiteral("points"));
    M->setToolTip(QStringLiteral("More grid points improve resolution but use more memory and time."));
    form->addRow(QStringLiteral("Grid points M"), M);
    // Minimum 0, as the label says, switches the period off.
    excitation_period_ns = make_double(defaults.excitation_period_ns, 0.0, 1e9, 6, 0.1, QStringLiteral("ns"));
    form->addRow(QStringLiteral("Excitation period (0 = off)"), excitation_period_ns);
    kernel_bins = new QComboBox;
    // Each item's data is a key string, kept apart from its displayed wording.
    kernel_bins->addItem(QStringLiteral("Sampled at bin starts"), QStringLiteral("sampled"));
    kernel_bins->addItem(QStringLiteral("Integrated over bins"), QStringLiteral("integrated"));
    kernel_bins->setCurrentIndex(0);
    form->addRow(QStringLiteral("Kernel bins"), kernel_bins);

    // 6 · Regularization
    layout->addWidget(internal::form_group(QStringLiteral("6 · Regularization"), form));
    n_lambda_test = make_integer(static_cast<int>(defaults.n_lambda_test), 1, 1000, QStringLiteral("tests"));
    // As for the rounds: " test" at 1 and " tests" otherwise.
    counted_suffix(n_lambda_test, QStringLiteral("test"), QStringLiteral("tests"));
    form->addRow(QStringLiteral("Lambda tests (1 = manual)"), n_lambda_test);
    // Unlike the L-curve bounds, this λ may be exactly 0.
    lambda_start = make_double(defaults.lambda_start, 0.0, 1e12, 9, 0.01);
    lambda_start->setToolTip(QStringLiteral("Used directly in manual mode and during automatic offset/rise searches."));
    form->addRow(QStringLiteral("Manual / optimization λ"), lambda_start);
    lambda_min = make_double(defaults.lambda_min, 1e-12, 1e12, 9, 0.01);
    form->addRow(QStringLiteral("L-curve λ minimum"), lambda_min);
    lambda_max = make_double(defaults.lambda_max, 1e-12, 1e12, 6, 1.0);
    form->addRow(QStringLiteral("L-curve λ maximum"), lambda_max);
    lambda_rule = new QComboBox;
    lambda_rule->addItem(QStringLiteral("L-curve corner"), QStringLiteral("lcurve"));
    lambda_rule->addItem(QStringLiteral("Within the noise (discrepancy)"), QStringLiteral("discrepancy"));
    lambda_rule->setCurrentIndex(0);
    form->addRow(QStringLiteral("λ rule"), lambda_rule);
    regularize_normalized_alpha =
        check_box(QStringLiteral("Scale α before smoothness penalty"), defaults.regularize_normalized_alpha);
    form->addRow(regularize_normalized_alpha);

    // 7 · Fitting method
    layout->addWidget(internal::form_group(QStringLiteral("7 · Fitting method"), form));
    fit_method = new QComboBox;
    fit_method->addItem(QStringLiteral("Poisson weighted χ²"), QStringLiteral("poisson_wls"));
    fit_method->addItem(QStringLiteral("Unweighted NNLS"), QStringLiteral("unweighted_nnls"));
    fit_method->addItem(QStringLiteral("Poisson MLE / MLS"), QStringLiteral("poisson_mle"));
    fit_method->setCurrentIndex(0);
    form->addRow(QStringLiteral("Fit method"), fit_method);
    poisson_variance_floor = make_double(defaults.poisson_variance_floor, 1e-12, 1e12, 9, 0.1, QStringLiteral("count²"));
    poisson_variance_floor->setToolTip(QStringLiteral(
        "Poisson WLS only. This is the minimum variance assigned to a bin. Increasing it limits the weight of empty "
        "and low-count tail bins: sigma² = max(estimated variance, variance floor)."));
    form->addRow(QStringLiteral("Variance floor"), poisson_variance_floor);
    include_background_uncertainty =
        check_box(QStringLiteral("Include background-mean uncertainty"), defaults.include_background_uncertainty);
    form->addRow(include_background_uncertainty);

    // Kept apart from the numbered fit settings: the bootstrap follows a fit
    // and never changes it.
    layout->addWidget(internal::form_group(QStringLiteral("Uncertainty"), form));
    bootstrap_samples = make_integer(DEFAULT_BOOTSTRAP_SAMPLES, 0, 100000, QStringLiteral("samples"));
    // At its minimum of 0 the box shows "off" instead of a number.
    bootstrap_samples->setSpecialValueText(QStringLiteral("off"));
    form->addRow(QStringLiteral("Bootstrap samples"), bootstrap_samples);
    // The maximum is the largest value an int can hold, so any seed shown fits the spin box's
    // type.
    bootstrap_seed = make_integer(DEFAULT_BOOTSTRAP_SEED, 0, 2147483647);
    form->addRow(QStringLiteral("Bootstrap seed"), bootstrap_seed);

    layout->addStretch();
    settings_scroll->setWidget(content);
    column->addWidget(settings_scroll, 1);

    run_button = new QPushButton(QStringLiteral("Run selected fit"));
    run_button->setObjectName(QStringLiteral("runButton"));
    run_button->setMinimumHeight(42);
    // With window context, both shortcuts work from any widget in this window while it is active.
    run_shortcuts = {new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), this),
                     new QShortcut(QKeySequence(Qt::Key_F5), this)};
    for (QShortcut* shortcut : run_shortcuts) shortcut->setContext(Qt::WindowShortcut);
    auto* run_margin = new QVBoxLayout;
    run_margin->setContentsMargins(7, 0, 7, 2);
    run_margin->addWidget(run_button);
    column->addLayout(run_margin);

    // Scrolling the panel must never change a setting.
    for (QComboBox* box : settings_column->findChildren<QComboBox*>()) take_wheel_only_with_focus(box);
    // Runs last, after the tooltips set while building. tip() leaves those as they are, and unit()
    // appends to them.
    _set_control_tooltips();
    return settings_column;
}

QWidget* FitMainWindow::_build_result_tabs() {
    tabs = new QTabWidget;

    // The input preview: by default decay and IRF on one axis, which shows
    // their alignment and the windows; the two separate graphs on request.
    preview = new InputPreview(dialogs);
    // Dragging a window cursor in the preview moves the matching edge setting.
    connect(preview, &InputPreview::cursor_dragged, this, &FitMainWindow::_move_window_edge);
    tabs->addTab(preview, QStringLiteral("Input preview"));

    // The results view shares the window's export_folder through a pointer and writes to the log
    // through the callback.
    results = new ResultsView(dialogs, &export_folder, [this](const QString& line) { _append_log(line); }, this);
    tabs->addTab(results->fit_page(), QStringLiteral("Fit results"));
    tabs->addTab(results->diagnostics_page(), QStringLiteral("Optimization diagnostics"));
    // Each watcher is the child of its canvas, so nothing stores or deletes it here. Every one of
    // the four figures becomes compact on its own canvas's size.
    new internal::CompactWhenSmall(results->fit_figure(), results->fit_panel()->canvas);
    new internal::CompactWhenSmall(results->diagnostic_figure(), results->diagnostic_panel()->canvas);
    new internal::CompactWhenSmall(preview->alignment_figure(), preview->alignment_panel()->canvas);
    new internal::CompactWhenSmall(preview->separate_figure(), preview->separate_panel()->canvas);
    tabs->addTab(results->summary_page(), QStringLiteral("Numerical summary"));
    return tabs;
}

QWidget* FitMainWindow::_build_log_panel() {
    auto* group = new QGroupBox(QStringLiteral("Integrated terminal"));
    auto* layout = new QVBoxLayout(group);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("Progress, diagnostics, warnings, and errors")));
    bar->addStretch();
    clear_log_button = new QPushButton(QStringLiteral("Clear"));
    save_log_button = new QPushButton(QStringLiteral("Save log…"));
    bar->addWidget(clear_log_button);
    bar->addWidget(save_log_button);
    layout->addLayout(bar);
    log_view = new QPlainTextEdit;
    log_view->setReadOnly(true);
    // Past this count, the oldest lines are dropped first, which keeps memory bounded during long
    // sessions.
    log_view->setMaximumBlockCount(LOG_MAXIMUM_LINES);
    QFont font(QStringLiteral("Consolas"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSize(9);
    // QFontInfo reports the font actually matched, so a substitute without fixed pitch is detected
    // and replaced.
    if (!QFontInfo(font).fixedPitch()) {  // no Consolas here: the system's monospace font
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(9);
    }
    log_view->setFont(font);
    log_view->setMinimumHeight(48);  // three lines: on a short screen the graphs need the room
    layout->setContentsMargins(9, 4, 9, 6);
    layout->setSpacing(3);
    layout->addWidget(log_view, 1);
    return group;
}

void FitMainWindow::_update_lifetime_labels() {
    const auto lifetime = [](double rate) {
        // The negated test also catches NaN, as well as zero and negative rates.
        if (!(rate > 0.0)) return QStringLiteral("τ = ∞");
        const double tau = 1.0 / rate;
        // Whole nanoseconds up to 1e9 read better than "1e+04".
        const std::string text = tau >= 1e4 && tau < 1e9 ? velorin::format("{:.0f}", tau) : velorin::format("{:.4g}", tau);
        return QStringLiteral("τ = ") + QString::fromStdString(text) + QStringLiteral(" ns");
    };
    k_min_lifetime->setText(lifetime(k_min->value()));
    k_max_lifetime->setText(lifetime(k_max->value()));
    k_min_lifetime->setToolTip(QStringLiteral("The longest lifetime of the grid, 1/k_min."));
    k_max_lifetime->setToolTip(QStringLiteral("The shortest lifetime of the grid, 1/k_max."));
}

void FitMainWindow::_set_control_tooltips() {
    // Controls whose wording is fixed elsewhere keep their own tooltip.
    const auto tip = [](QWidget* widget, const char* text) {
        // Only an empty tooltip is filled, so a wording set while building the panel is never
        // overwritten.
        if (widget->toolTip().isEmpty()) widget->setToolTip(QString::fromUtf8(text));
    };
    tip(load_decay_button, "Load the decay histogram to fit (.phd, .phu, .ptu, .thd, PicoQuant ASCII or two-column "
                           "ASCII). "
                           "Its bin width and record length set dt and the record stop time.");
    tip(decay_path, "The decay file loaded.");
    tip(decay_channel_selector, "The curve of a multi-curve file that is fitted as the decay.");
    tip(real_irf_radio, "Convolve with a measured instrument response loaded from a file.");
    tip(gaussian_irf_radio, "Convolve with a synthetic Gaussian IRF of the sigma set under 3 · IRF and offset.");
    tip(load_irf_button, "Load the measured instrument response (IRF) histogram, recorded with the same bin width.");
    tip(irf_path, "The IRF file loaded.");
    tip(irf_channel_selector, "The curve of a multi-curve file that is used as the IRF.");
    tip(dt, "Bin width of the histograms in ns per bin; set from the decay file when it states one.");
    tip(start_data, "First bin of the analysis window, in bins from the start of the record. Time 0 of the fit "
                    "is this bin.");
    tip(back, "Subtract the mean of the background windows from the decay and the IRF as a fixed offset.");
    tip(background_start_bin, "First bin of the decay's background window, in bins counted from the first analysis "
                              "bin (not from the start of the record).");
    tip(background_stop_bin, "End (exclusive) of the decay's background window, in bins counted from the first "
                             "analysis bin.");
    tip(irf_background_start_bin, "First bin of the IRF's background window, in bins counted from the first analysis "
                                  "bin of the shifted IRF.");
    tip(irf_background_stop_bin, "End (exclusive) of the IRF's background window, in bins counted from the first "
                                 "analysis bin of the shifted IRF.");
    tip(irf_sigma_ns, "Standard deviation of the synthetic Gaussian IRF, in ns.");
    tip(auto_offset, "Search the IRF offset between the two bounds below instead of using the manual offset.");
    tip(offset_search_min, "Lower bound of the offset search, in bins (fractions allowed).");
    tip(offset_search_max, "Upper bound of the offset search, in bins (fractions allowed).");
    tip(include_rise_time, "Fold an exponential rise into the IRF.");
    tip(auto_rise, "Search the rise time between the two bounds below instead of using the fixed rise time.");
    tip(tau_rise_fixed, "Rise time used when it is not searched, in ns.");
    tip(tau_rise_min, "Lower bound of the rise-time search, in ns.");
    tip(tau_rise_max, "Upper bound of the rise-time search, in ns.");
    tip(n_alternating_iter, "Rounds of alternating offset and rise-time searches when both are searched.");
    tip(k_min, "Smallest decay rate of the grid, in ns⁻¹; its lifetime 1/k_min (shown beside) is the longest one "
               "fitted.");
    tip(k_max, "Largest decay rate of the grid, in ns⁻¹; its lifetime 1/k_max (shown beside) is the shortest one "
               "fitted.");
    tip(excitation_period_ns, "Time between laser pulses, in ns; 0 fits each record as the response to one pulse. "
                              "When set, every lifetime's tail from earlier pulses is part of the model; the fit "
                              "window must not be longer than the period.");
    tip(kernel_bins, "How a kernel bin models its photons: the decay taken at the bin's start (sampled), or each "
                     "IRF bin's photons spread over it and detection counted over the whole bin (integrated), as "
                     "a measurement is; integrated needs no half-bin IRF offset.");
    tip(n_lambda_test, "Number of λ values on the L-curve; 1 fits with the manual λ alone.");
    tip(lambda_min, "Smallest λ of the L-curve (no unit).");
    tip(lambda_max, "Largest λ of the L-curve (no unit).");
    tip(lambda_rule, "How the L-curve picks λ: its corner (lcurve), or the largest λ whose fit stays within the "
                     "Poisson noise (discrepancy), which smooths less where the counts allow it.");
    tip(regularize_normalized_alpha, "Scale the amplitudes by the peak signal before the smoothness penalty, so λ "
                                     "does not depend on the number of counts.");
    tip(fit_method, "Poisson weighted χ² (poisson_wls), unweighted NNLS (unweighted_nnls) or penalised Poisson "
                    "maximum likelihood (poisson_mle).");
    tip(include_background_uncertainty, "Poisson WLS only: add the variance of the background mean to each bin's "
                                        "variance.");
    tip(bootstrap_samples, "Number of Poisson resamples of the decay refitted after the fit (λ, offset and rise time "
                           "held) for 68 % intervals of each population and a band on the distribution; off = none, "
                           "at least 2 otherwise. Each sample costs about one fit at the fitted λ.");
    tip(bootstrap_seed, "Seed of the bootstrap's random numbers: the same seed gives the same intervals.");
    // Set unconditionally: the run button always carries this shared wording.
    run_button->setToolTip(RUN_BUTTON_TOOLTIP);
    // The fixed wording of these stays first; the unit follows.
    const auto unit = [](QWidget* widget, const char* text) {
        // Each of these five controls already has a tooltip from the panel, so the unit sentence
        // follows its existing text after a space.
        widget->setToolTip(widget->toolTip() + QStringLiteral(" ") + QString::fromUtf8(text));
    };
    unit(maxtime, "In ns from the start of the record.");
    unit(offset_irf, "In bins (fractions allowed).");
    unit(M, "Number of rates on the logarithmic grid from k_min to k_max.");
    unit(lambda_start, "No unit.");
    unit(poisson_variance_floor, "In count².");
}

void FitMainWindow::_append_log(const QString& text) {
    QTextCursor cursor = log_view->textCursor();
    // Text always goes at the end, whatever the user has selected or clicked. Callers end their
    // lines with their own newline.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    log_view->setTextCursor(cursor);
    // Scrolls the new text into view after the cursor has been moved to the end.
    log_view->ensureCursorVisible();
}

void FitMainWindow::closeEvent(QCloseEvent* event) {
    if (_thread != nullptr && _thread->isRunning()) {
        // The window owns the fit's thread: it closes once the fit has stopped.
        event->ignore();
        // A second close while the cancellation is under way does nothing, and the question is not
        // asked again.
        if (_close_after_fit) return;
        if (!dialogs.question(this, QStringLiteral("Fit still running"),
                              QStringLiteral("A fit is still running. Cancel the fit and close the window?")))
            return;
        // The window stays open, and the request is kept until the fit stops.
        _close_after_fit = true;
        // The fit may have ended while the question was open: then nothing is
        // left to cancel, and the window closes at once.
        if (_thread != nullptr && _thread->isRunning()) {
            // Cancelling does not close the window at once: the event stays ignored.
            _cancel_fit();
            return;
        }
    }
    // Cleared before the discard question, so a refused close does not later close the window when
    // a fit ends.
    _close_after_fit = false;
    if (!_confirm_discarding_result()) {
        event->ignore();
        return;
    }
    // Geometry, folder and fit settings are written only for a close that goes ahead.
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("last_directory"), last_directory);
    // The bootstrap values are kept with the fit settings so that the next start can restore them,
    // capped to the boxes.
    settings_store.save(_config(), {.samples = bootstrap_samples->value(), .seed = bootstrap_seed->value()});
    // sync() writes the settings to storage now instead of at some later point.
    settings.sync();
    event->accept();
}

bool FitMainWindow::_confirm_discarding_result() {
    // No question is needed when there is no result, when it has been saved, when no confirmation
    // dialog is provided, or when the user has turned the question off.
    if (!result || _result_saved || !dialogs.confirm) return true;
    if (!settings.value(QLatin1String(CONFIRM_DISCARD_KEY), true).toBool()) return true;
    const Dialogs::Confirmation answer = dialogs.confirm(
        this, QStringLiteral("Unsaved result"),
        QStringLiteral("The last fit's result has not been saved with \"Save all results (NPZ)\". Close the window "
                       "and discard it?"));
    // "Don't ask again" is kept only with a yes. A no with the box ticked still asks the next
    // time.
    if (answer.yes && answer.dont_ask_again) {
        settings.setValue(QLatin1String(CONFIRM_DISCARD_KEY), false);
        settings.sync();
    }
    return answer.yes;
}

int main(int argc, char** argv) {
    // Qt reads these attributes only if they are set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_TITLE);
    QApplication::setOrganizationName(SETTINGS_ORGANISATION);
    FitMainWindow window;
    window.show();
    // `velorin DECAY [IRF]` starts with those files loaded.
    const QStringList arguments = QApplication::arguments();
    // Argument 0 is the program itself. With only a decay given, the IRF is passed as an empty
    // string.
    if (arguments.size() >= 2)
        window.load_start_files(arguments.at(1), arguments.size() >= 3 ? arguments.at(2) : QString());
    return QApplication::exec();
}

}  // namespace velorin::gui
