/*
 * Shows a modal dialog for choosing dates, file types, folders and single files from an inventory,
 * and hands the outcome to a callback. Clicks lead to refresh, which copies the controls into
 * chosen_ and options_, runs select_items and renews the summary and the preview table. Folder
 * ticks and skipped ids live in two sets, folder_values_ and excluded_, which the row handlers
 * edit before refreshing. The full plan is made from the last result when asked for, so apply
 * passes on what the counts described. In criteria-only mode no selection runs and apply hands
 * over the criteria instead.
 */
#include "app/selection_ui.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "app/ui_text.h"
#include "common/inventory_item.h"

namespace kestrabel {

namespace {

constexpr int INCLUDE_COLUMN = 0;
// The tab numbers follow the order of the addTab calls in lay_out; reordering the tabs there means
// changing these too.
constexpr int FOLDERS_TAB = 1;
constexpr int DATES_TAB = 0;
// Runs parallel to MONTH_LABELS: position i of one belongs to position i of the other, so 24 goes
// with "2 years" and 0 with "Everything".
constexpr std::array<int, 5> MONTH_VALUES = {3, 6, 12, 24, 0};
constexpr std::array<const char*, 5> MONTH_LABELS = {"3 months", "6 months", "1 year", "2 years",
                                                     "Everything"};

const char* const PREVIEW_HEADINGS[] = {"Include", "Name", "Folder", "Type", "Modified (Adobe)"};
// One width for each heading, in the same order. A width below the header's minimum section size
// is raised to it in items_tab.
constexpr int PREVIEW_WIDTHS[] = {65, 230, 190, 120, 140};

QString modified_text(const Json& item) {
    const Json& value = member_or_null(item, item_key::MODIFIED);
    if (value.is_null()) return "Unknown";
    // A value that is not a string is shown as its JSON text, so a number 5 appears as "5" and
    // does not throw.
    return q(value.is_string() ? value.get<std::string>() : value.dump());
}

QString folder_text(const Json& item) {
    const std::string key = folder_key(item);
    // An empty key stands for files outside any folder, so it gets a visible name; a blank cell
    // would look like missing data.
    return key.empty() ? QString("(Top level)") : q(key);
}

std::vector<std::string> sorted_list(const std::set<std::string>& values) {
    // A set is already ordered and free of duplicates, so the same choice gives the same list
    // whatever the order of the clicks.
    return {values.begin(), values.end()};
}

// The working options: the inventory's defaults with every given member laid over them.
Json working_options(const SelectionIndex& index, const Json& given) {
    // A given member replaces the default of the same name as a whole; lists are not merged.
    // Anything but an object, such as null, leaves the defaults as they are.
    Json options = defaults(index);
    if (given.is_object()) {
        for (const auto& [key, value] : given.items())
            options[key] = value;
    }
    // A missing or malformed skip list becomes an empty one here, so later code can rely on an
    // array.
    if (!member_or_null(options, option_key::EXCLUDED_IDS).is_array())
        set_excluded_ids(options, {});
    return options;
}

QHBoxLayout* button_row(QBoxLayout* parent, std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (QPushButton* button : buttons)
        row->addWidget(button);
    row->addStretch(1);
    parent->addLayout(row);
    return row;
}

QLabel* section_heading(const char* text) {
    QLabel* label = plain_label(text);
    label->setFont(ui_font(11, true));
    return label;
}

// Listens to clicked, which Qt emits for the user's clicks but not for setChecked. Code can
// therefore tick many boxes and then call refresh once. There is no context object, so the
// connection lasts as long as the button, which must not outlive what the action captures; here
// the buttons are children of the window.
template <typename F>
void on_click(QAbstractButton* button, F action) {
    QObject::connect(button, &QAbstractButton::clicked, [action] { action(); });
}

}  // namespace

// ---- Preview ---------------------------------------------------------------------------

void PreviewModel::refill(std::vector<Row> rows) {
    // A model reset makes the views drop their selection and current row, so callers that want to
    // keep a position must restore it afterwards. The rows hold pointers to items, not copies, and
    // those items have to outlive the listing.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int PreviewModel::rowCount(const QModelIndex& parent) const {
    // Qt asks for the children of a cell with a valid parent. A flat table has none, and the
    // answer must be 0 there.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PreviewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(std::size(PREVIEW_HEADINGS));
}

QVariant PreviewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    // Skipped rows are drawn grey. The empty value for the others leaves the view's normal text
    // colour in place.
    if (role == Qt::ForegroundRole) return row.skipped ? QVariant(QColor("#777777")) : QVariant();
    if (role != Qt::DisplayRole) return {};
    const Json& item = *row.item;
    switch (index.column()) {
        case 0:
            // The tick is plain text in the first column, not a Qt check state, so the view does
            // not flip it by itself; eventFilter catches the press and calls toggle_item.
            return row.skipped ? QString("☐") : QString("☑");
        case 1:
            return q(string_member(item, item_key::NAME));
        case 2:
            return folder_text(item);
        case 3:
            return q(std::string(type_label(file_type(item))));
        default:
            return modified_text(item);
    }
}

QVariant PreviewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= columnCount()) return {};
    return QString(PREVIEW_HEADINGS[section]);
}

// ---- The window ------------------------------------------------------------------------

SelectionWindow::SelectionWindow(QWidget* parent, std::shared_ptr<const Json> data,
                                 const Json& options, ApplyFunction on_apply, bool criteria_only,
                                 Dialogs dialogs)
    : QDialog(parent),
      data_(std::move(data)),
      on_apply_(std::move(on_apply)),
      criteria_only_(criteria_only),
      dialogs_(std::move(dialogs)),
      index_(std::make_unique<SelectionIndex>(*data_)),
      options_(working_options(*index_, options)),
      chosen_(read_choices(options_)) {
    // Only a JSON true marks the scan as incomplete; a missing member or the string "true" does
    // not.
    incomplete_ = member_or_null(*data_, "scan_incomplete") == Json(true);
    all_folders_ = index_->all_folders();
    // The sets allow a folder or an id to be flipped with one erase or insert. read_controls and
    // store_skips turn them back into sorted lists for the options.
    if (chosen_.folders) folder_values_.insert(chosen_.folders->begin(), chosen_.folders->end());
    excluded_.insert(chosen_.excluded_ids.begin(), chosen_.excluded_ids.end());

    // Closing deletes the window, so it must be created with new, and a pointer kept by the caller
    // is no longer valid after that. Qt defers the deletion to the event loop, so the method that
    // calls close can still return normally.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(
        QString(criteria_only_ ? "Set dates and file types" : "Review folders and files") +
        " — Quorvel");
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // With no screen to ask, a size of 1280 by 1024 is assumed.
    const QSize available = screen ? screen->geometry().size() : QSize(1280, 1024);
    // The inner max gives the lower bound and the outer min the upper one. A screen 1280 wide
    // gives 1200, cut to 940; one 700 wide gives 620, raised to 640. A height of 768 gives 668,
    // which lies within 460 to 760 and stays.
    const int width = std::min(940, std::max(640, available.width() - 80));
    const int height = std::min(760, std::max(460, available.height() - 100));
    resize(width, height);
    setMinimumSize(640, 460);
    lay_out(width);
    connect_controls();
    // The window filters its own events to learn of resizes. This follows lay_out because
    // resize_labels uses the three labels made there.
    installEventFilter(this);
    // Fills the folder list once. refresh does not touch it, so later changes to the ticks have to
    // update its rows themselves.
    refresh_folders();
    refresh();
    show();
    raise();
    activateWindow();
}

void SelectionWindow::lay_out(int width) {
    Widgets& w = widgets_;
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(18, 18, 18, 18);
    frame->setSpacing(0);
    w.heading =
        plain_label(criteria_only_ ? "Set your criteria first." : "Review folders and files.");
    w.heading->setFont(ui_font(20, true));
    frame->addWidget(w.heading);
    frame->addSpacing(6);
    const std::string subtitle =
        criteria_only_
            ? "Choose dates and file types before scanning. No folder or file inventory is "
              "needed yet."
            : "Inventory: " + std::to_string(list_member(*data_, "files").size()) +
                  " regular files and " + std::to_string(index_->express_available()) +
                  " Express projects before filters. Choose folders and matching files.";
    // The same margin of 50 is used in resize_labels, so the text wraps alike before and after the
    // first resize.
    w.subtitle = wrapped_label(q(subtitle), width - 50);
    frame->addWidget(w.subtitle);
    frame->addSpacing(14);

    w.tabs = new QTabWidget;
    // The doubled ampersand shows as a single one; on its own it would mark the next character as
    // a keyboard shortcut.
    w.tabs->addTab(dates_tab(), "Dates && formats");
    w.tabs->addTab(folders_tab(), "Folders");
    w.tabs->addTab(items_tab(), "Matching files / skip items");
    // The two inventory tabs are hidden but still built, so the code that uses the folder list and
    // the table finds valid widgets in both modes.
    if (criteria_only_) {
        w.tabs->setTabVisible(1, false);
        w.tabs->setTabVisible(2, false);
    } else {
        w.tabs->setCurrentIndex(FOLDERS_TAB);
    }
    frame->addWidget(w.tabs, 1);
    frame->addSpacing(12);
    frame->addWidget(footer(width));
}

QWidget* SelectionWindow::dates_tab() {
    Widgets& w = widgets_;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(0);
    column->addWidget(section_heading("Modified within"));
    column->addSpacing(7);
    auto* months = new QHBoxLayout;
    months->setSpacing(16);
    auto* group = new QButtonGroup(content);
    const SelectionChoices& chosen = chosen_;
    for (std::size_t i = 0; i < MONTH_VALUES.size(); ++i) {
        w.months[i] = new QRadioButton(MONTH_LABELS[i]);
        // The group makes the buttons exclude one another, and the month value serves as the
        // button's id.
        group->addButton(w.months[i], MONTH_VALUES[i]);
        // A stored value outside the five, such as 9, leaves the whole row unticked.
        w.months[i]->setChecked(chosen.months == MONTH_VALUES[i]);
        months->addWidget(w.months[i]);
    }
    months->addStretch(1);
    column->addLayout(months);
    column->addSpacing(12);
    w.uncertain = new QCheckBox("Include unknown dates and uncertain date-boundary matches");
    w.uncertain->setChecked(chosen.include_uncertain);
    column->addWidget(w.uncertain);
    column->addSpacing(5);
    column->addWidget(plain_label(
        "Uses Adobe’s modified date, not the creation date. Rounded dates such as “3 months "
        "ago”\ncan straddle the cutoff. Uncheck the option above to omit uncertain matches."));
    column->addSpacing(8);
    w.skip_saved =
        new QCheckBox("Skip files already backed up from an earlier scan (same file, same date)");
    w.skip_saved->setChecked(chosen.skip_saved);
    column->addWidget(w.skip_saved);
    column->addSpacing(17);

    column->addWidget(section_heading("File types to include (select several)"));
    column->addSpacing(8);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(6);
    for (std::size_t i = 0; i < TYPES.size(); ++i) {
        w.types[i] = new QCheckBox(q(std::string(TYPES[i].label)));
        w.types[i]->setChecked(chosen.has_type(TYPES[i].key));
        // Fills rows of three: the entry with index 4 lands in row 1, column 1.
        grid->addWidget(w.types[i], int(i / 3), int(i % 3), Qt::AlignLeft);
    }
    // Column 3 holds no box; it takes up the spare width so that the three real columns stay
    // together on the left.
    grid->setColumnStretch(3, 1);
    column->addLayout(grid);
    column->addSpacing(8);
    w.all_types = new QPushButton("All file types");
    w.clear_types = new QPushButton("Clear file types");
    w.express_only = new QPushButton("Express projects only");
    button_row(column, {w.all_types, w.clear_types, w.express_only});
    column->addSpacing(12);

    column->addWidget(section_heading("Express export formats (when offered by Adobe)"));
    column->addWidget(
        wrapped_label("First select Adobe Express projects above. These boxes choose "
                      "output formats, not source files.",
                      550));
    column->addSpacing(8);
    auto* exports = new QHBoxLayout;
    exports->setSpacing(16);
    for (std::size_t i = 0; i < EXPORTS.size(); ++i) {
        w.exports[i] = new QCheckBox(q(std::string(EXPORTS[i].label)));
        w.exports[i]->setChecked(chosen.has_format(EXPORTS[i].key));
        exports->addWidget(w.exports[i]);
    }
    exports->addStretch(1);
    column->addLayout(exports);
    column->addSpacing(8);
    column->addWidget(plain_label(
        "Selecting PDF and PNG exports both when available. An unavailable requested format is "
        "reported.\nUnsupported non-Express files remain in the report; they cannot be "
        "converted by checking a box."));
    column->addStretch(1);

    // The content stretches with the window but never below what it needs; the scroll
    // bars take over then.
    w.dates_area = new QScrollArea;
    w.dates_area->setFrameShape(QFrame::NoFrame);
    w.dates_area->setWidgetResizable(true);
    w.dates_area->setWidget(content);
    // The wheel is handled by the window's own filter, which moves the scroll bar in single steps
    // in place of the area's usual scrolling.
    w.dates_area->viewport()->installEventFilter(this);
    return w.dates_area;
}

QWidget* SelectionWindow::folders_tab() {
    Widgets& w = widgets_;
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(0);
    column->addWidget(plain_label(
        "Click a folder checkbox to include or exclude files directly inside that folder.\n"
        "Subfolders are listed separately, so you can select them independently."));
    column->addSpacing(10);
    w.all_folders = new QPushButton("All folders");
    w.no_folders = new QPushButton("No folders");
    button_row(column, {w.all_folders, w.no_folders});
    column->addSpacing(8);
    w.folder_list = new QListWidget;
    w.folder_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // With equal row heights the list need not measure each row, which matters for an inventory
    // with many folders.
    w.folder_list->setUniformItemSizes(true);
    // Both objects are watched because mouse presses arrive at the viewport, while key presses
    // arrive at the list itself. The same holds for the table in items_tab.
    w.folder_list->viewport()->installEventFilter(this);
    w.folder_list->installEventFilter(this);
    column->addWidget(w.folder_list, 1);
    return page;
}

QWidget* SelectionWindow::items_tab() {
    Widgets& w = widgets_;
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(0);
    w.select_all = new QPushButton("Select all files");
    w.clear_all = new QPushButton("Clear all files");
    w.include_selected = new QPushButton("Include selected");
    w.skip_selected = new QPushButton("Skip selected items");
    w.restore_skipped = new QPushButton("Restore skipped");
    button_row(column,
               {w.select_all, w.clear_all, w.include_selected, w.skip_selected, w.restore_skipped});
    column->addSpacing(8);
    column->addWidget(
        plain_label("Use Ctrl/Cmd or Shift to select several rows. Exclusions apply to both "
                    "phases."));
    column->addSpacing(7);
    w.table = new QTableView;
    // The view does not take ownership of the model, which is a member of this window. This call
    // also creates the selection model that set_selected_items and toggle_item use.
    w.table->setModel(&preview_);
    w.table->setSelectionBehavior(QAbstractItemView::SelectRows);
    w.table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    w.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    w.table->setShowGrid(false);
    w.table->setWordWrap(false);
    w.table->verticalHeader()->hide();
    // Fixed row heights keep a refill of 100,000 rows from measuring each one.
    w.table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView* header = w.table->horizontalHeader();
    // Keeps a click on a heading from selecting its whole column.
    header->setSectionsClickable(false);
    header->setMinimumSectionSize(70);
    for (int column_index = 0; column_index < int(std::size(PREVIEW_WIDTHS)); ++column_index) {
        // The minimum of 70 set above wins over the 65 planned for the Include column; the other
        // widths are larger and stay as listed.
        w.table->setColumnWidth(
            column_index, std::max(PREVIEW_WIDTHS[column_index], header->minimumSectionSize()));
    }
    w.table->viewport()->installEventFilter(this);
    w.table->installEventFilter(this);
    column->addWidget(w.table, 1);
    return page;
}

std::string SelectionWindow::footer_note() const {
    if (criteria_only_) {
        return "Saving criteria does not scan or download anything. Next, sign in and click Scan "
               "& review folders/files.";
    }
    // A partial inventory takes precedence over the note on saved files, since it tells the user
    // that the listing itself has gaps.
    if (incomplete_) {
        return "PARTIAL INVENTORY: " + std::to_string(list_member(*data_, "scan_errors").size()) +
               " folders failed. Check .adobe-backup/scan-failures.csv. Only scanned files "
               "appear here.";
    }
    // Depends on the current tick, not the one at opening, which is why read_controls sets the
    // note's text again.
    if (chosen_.skip_saved) {
        return "Your selection gets a saved queue. Files already backed up from an earlier scan "
               "and unchanged since are not copied again.";
    }
    return "Your selection gets a saved queue. Changing filters creates a new selection and may "
           "save additional copies.";
}

QWidget* SelectionWindow::footer(int width) {
    Widgets& w = widgets_;
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Starts empty; the refresh at the end of the constructor writes the first text.
    w.summary = wrapped_label("", width - 50);
    column->addWidget(w.summary);
    column->addSpacing(8);
    w.note = wrapped_label(q(footer_note()), width - 50);
    column->addWidget(w.note);
    column->addSpacing(12);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    w.cancel = new QPushButton("Cancel");
    w.apply = new QPushButton(criteria_only_ ? "Save criteria" : "Apply selection");
    actions->addWidget(w.cancel);
    actions->addWidget(w.apply);
    column->addLayout(actions);
    return box;
}

void SelectionWindow::connect_controls() {
    Widgets& w = widgets_;
    // These controls share one handler because refresh reads the state of every control again;
    // which of them was clicked does not matter.
    for (QAbstractButton* control : w.months)
        on_click(control, [this] { refresh(); });
    on_click(w.uncertain, [this] { refresh(); });
    on_click(w.skip_saved, [this] { refresh(); });
    for (QAbstractButton* control : w.types)
        on_click(control, [this] { refresh(); });
    for (QAbstractButton* control : w.exports)
        on_click(control, [this] { refresh(); });
    on_click(w.all_types, [this] { set_types(true); });
    on_click(w.clear_types, [this] { set_types(false); });
    on_click(w.express_only, [this] { select_express(); });
    on_click(w.all_folders, [this] { set_folders(true); });
    on_click(w.no_folders, [this] { set_folders(false); });
    on_click(w.select_all, [this] { set_all_items(true); });
    on_click(w.clear_all, [this] { set_all_items(false); });
    on_click(w.include_selected, [this] { set_selected_items(true); });
    on_click(w.skip_selected, [this] { skip_items(); });
    on_click(w.restore_skipped, [this] { restore_items(); });
    on_click(w.apply, [this] { apply(); });
    // Leaves without calling on_apply_. The window edits its own copy of the options, so the
    // caller's stay as they were.
    on_click(w.cancel, [this] { close(); });
}

// ---- Recomputation ---------------------------------------------------------------------

void SelectionWindow::read_controls() {
    // Brings chosen_ and options_ in line with the widgets and folder_values_. Skipped ids are not
    // collected here: store_skips has to put them into chosen_ before it calls refresh.
    const Widgets& w = widgets_;
    SelectionChoices& chosen = chosen_;
    // With no month ticked (a value the window does not offer), the value stays for the
    // selection to refuse.
    for (std::size_t i = 0; i < MONTH_VALUES.size(); ++i) {
        if (w.months[i]->isChecked()) chosen.months = MONTH_VALUES[i];
    }
    // The lists are emptied and rebuilt in table order, so a type that was unticked disappears and
    // repeated calls do not pile up duplicates.
    chosen.types.clear();
    for (std::size_t i = 0; i < TYPES.size(); ++i) {
        if (w.types[i]->isChecked()) chosen.types.emplace_back(TYPES[i].key);
    }
    chosen.express_formats.clear();
    for (std::size_t i = 0; i < EXPORTS.size(); ++i) {
        if (w.exports[i]->isChecked()) chosen.express_formats.emplace_back(EXPORTS[i].key);
    }
    chosen.folders = sorted_list(folder_values_);
    chosen.include_uncertain = w.uncertain->isChecked();
    chosen.skip_saved = w.skip_saved->isChecked();
    write_choices(options_, chosen);
    if (w.note) w.note->setText(q(footer_note()));
}

void SelectionWindow::refresh() {
    read_controls();
    // Without an inventory to select from, result_ and plan_ stay empty in this mode, and apply
    // does not use them.
    if (criteria_only_) {
        widgets_.summary->setText(q(std::to_string(chosen_.types.size()) +
                                    " source file types selected. No scan has started."));
        return;
    }
    // The old plan belongs to the previous options. It is dropped before the new selection is
    // tried, so that it cannot survive a failure below.
    plan_.reset();
    // The time is taken once and kept, so plan() works out its cutoff from the same moment as the
    // counts on screen.
    computed_at_ = local_now();
    try {
        result_ = select_items(*index_, options_, computed_at_);
    } catch (const std::exception& error) {
        // A refused choice clears the old result along with the preview. apply then finds no
        // result and reports an error, so an outdated selection cannot be handed over.
        result_.reset();
        widgets_.summary->setText(q(error.what()));
        preview_.refill({});
        return;
    }
    show_plan_summary();
    fill_preview();
}

// Gives null when the last refresh failed. Otherwise the plan is built on the first call and
// reused; the pointer holds until the next refresh drops the plan.
const Json* SelectionWindow::plan() const {
    if (!result_) return nullptr;
    // The same options on the same day make the same plan the counts were shown for.
    if (!plan_) plan_ = create_selection(*index_, result_->options, computed_at_);
    return &*plan_;
}

void SelectionWindow::show_plan_summary() {
    const SelectionResult& result = *result_;
    // Read from the result's options, not from options_, because the cutoff shown should be the
    // one the selection was made with.
    const Json& cutoff = member_or_null(result.options, option_key::CUTOFF);
    std::string text = std::to_string(result.regular) + " regular files · " +
                       std::to_string(result.express) + " Express projects · " +
                       std::to_string(result.unsupported) + " other unsupported items · " +
                       std::to_string(result.uncertain) + " uncertain dates · " +
                       std::to_string(excluded_.size()) + " individually skipped. ";
    // The first ten characters keep the day of a timestamp and leave out its time; a shorter
    // string is shown whole. A cutoff that is not a string means there is no date limit.
    text += cutoff.is_string() ? "Modified since " + cutoff.get<std::string>().substr(0, 10)
                               : std::string("Date range: Everything.");
    // Explains an empty result. Unsupported and uncertain items do not prevent the hint, since
    // they give nothing to download by themselves.
    if (result.regular == 0 && result.express == 0) {
        const long long available = static_cast<long long>(index_->express_available());
        const bool express = chosen_.has_type("express");
        // Picks the most specific hint. With Express unticked and 12 projects in the inventory,
        // the first applies; with Express ticked and none there, the second; the remaining cases,
        // such as ticked with 12 present, get the general one.
        if (!express && available > 0) {
            text += "\nThe inventory contains " + std::to_string(available) +
                    " Express projects, but that source type is unchecked. Use Dates & formats > "
                    "Express projects only.";
        } else if (express && available == 0) {
            text +=
                "\nNo Express projects in this inventory. Cancel and use Rescan Your files using "
                "chosen types to include projects outside the previous folder.";
        } else {
            text +=
                "\nNothing matches the current source types, dates, folders and skipped items. "
                "Review Dates & formats and folder selections.";
        }
    }
    widgets_.summary->setText(q(text));
}

void SelectionWindow::fill_preview() {
    std::vector<PreviewModel::Row> rows;
    rows.reserve(result_->candidates.size());
    // Skipped candidates are listed as well, marked as such, so the user can tick them again. The
    // rows point at the index's items, which index_ keeps alive for as long as the window exists.
    for (const SelectionCandidate& candidate : result_->candidates)
        rows.push_back({&index_->item(candidate.item), candidate.skipped});
    preview_.refill(std::move(rows));
}

// ---- Skips -----------------------------------------------------------------------------

void SelectionWindow::store_skips() {
    // The list must be in chosen_ and options_ before refresh runs, because the selection is made
    // from options_.
    chosen_.excluded_ids = sorted_list(excluded_);
    set_excluded_ids(options_, chosen_.excluded_ids);
    refresh();
}

void SelectionWindow::set_skips(const std::vector<int>& rows, bool include) {
    // Row numbers refer to the present listing, so the ids are all looked up before store_skips
    // refills it. Numbers out of range are passed over.
    const auto& listed = preview_.rows();
    for (int row : rows) {
        if (row < 0 || row >= int(listed.size())) continue;
        const std::string id = string_member(*listed[std::size_t(row)].item, item_key::ID);
        if (include) {
            // Skips are kept by id, not by row, so they survive a change of filters. Including an
            // id that was not skipped, or skipping one twice, changes nothing.
            excluded_.erase(id);
        } else {
            excluded_.insert(id);
        }
    }
    store_skips();
}

void SelectionWindow::set_selected_items(bool include) {
    std::vector<int> rows;
    // Plain row numbers are copied out first, since the refill at the end of set_skips invalidates
    // the view's indexes.
    for (const QModelIndex& index : widgets_.table->selectionModel()->selectedRows())
        rows.push_back(index.row());
    set_skips(rows, include);
}

void SelectionWindow::set_all_items(bool include) {
    // Covers the rows now listed. An item skipped earlier but hidden by the current filters keeps
    // its skip; restore_items is what clears those too.
    std::vector<int> rows(preview_.rows().size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = int(i);
    set_skips(rows, include);
}

void SelectionWindow::toggle_item(int row) {
    // Also takes care of -1, which Qt gives for a click below the last row and for Space with no
    // current row.
    if (row < 0 || row >= preview_.rowCount()) return;
    const std::string id = string_member(*preview_.rows()[std::size_t(row)].item, item_key::ID);
    // erase returns 0 when the id was not in the set, and then it is added: one line flips the
    // state either way.
    if (!excluded_.erase(id)) excluded_.insert(id);
    store_skips();
    // The refresh may have left fewer rows than before, for example none after an error.
    if (row >= preview_.rowCount()) return;
    QTableView* table = widgets_.table;
    // The refill dropped the selection. Putting it back on the same row number lets the user press
    // Space again or move on with the arrow keys.
    table->selectionModel()->setCurrentIndex(
        preview_.index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table->setFocus();
}

void SelectionWindow::restore_items() {
    // Clears every skip, including those of items the current filters do not show.
    excluded_.clear();
    store_skips();
}

// ---- Categories, formats and folders ---------------------------------------------------

void SelectionWindow::set_types(bool on) {
    for (QCheckBox* box : widgets_.types)
        box->setChecked(on);
    refresh();
}

void SelectionWindow::select_express() {
    // Sets each box to the outcome of the comparison, so the other types are unticked in the same
    // pass.
    for (std::size_t i = 0; i < TYPES.size(); ++i)
        widgets_.types[i]->setChecked(TYPES[i].key == "express");
    const auto& exports = widgets_.exports;
    // An Express choice without an output format would be refused by apply in criteria mode, so
    // PSD and PNG are ticked when no format is. Formats the user has already chosen are left
    // alone.
    if (std::none_of(exports.begin(), exports.end(), [](QCheckBox* b) { return b->isChecked(); })) {
        for (std::size_t i = 0; i < EXPORTS.size(); ++i) {
            if (EXPORTS[i].key == "psd" || EXPORTS[i].key == "png") exports[i]->setChecked(true);
        }
    }
    refresh();
}

std::string SelectionWindow::folder_row_text(int row) const {
    // The row must lie within all_folders_; refresh_folders loops inside that range and toggle
    // checks it beforehand.
    const std::string& key = all_folders_[std::size_t(row)];
    return std::string(folder_values_.count(key) ? "☑ " : "☐ ") +
           (key.empty() ? std::string("(Top-level files)") : key);
}

void SelectionWindow::refresh_folders() {
    QListWidget* list = widgets_.folder_list;
    // Rows are added in the order of all_folders_, so row n of the list is folder n. toggle and
    // click_folder depend on this, so the list must not be sorted or filtered separately.
    list->clear();
    QStringList rows;
    for (int row = 0; row < int(all_folders_.size()); ++row)
        rows.push_back(q(folder_row_text(row)));
    list->addItems(rows);
}

void SelectionWindow::set_folders(bool all) {
    folder_values_ = all ? std::set<std::string>(all_folders_.begin(), all_folders_.end())
                         : std::set<std::string>();
    refresh_folders();
    refresh();
}

void SelectionWindow::toggle(int row) {
    if (row < 0 || row >= int(all_folders_.size())) return;
    const std::string& key = all_folders_[std::size_t(row)];
    // The set changes first, because folder_row_text reads it to choose the tick. Rewriting this
    // one row, and not the whole list, keeps the list's position and current row.
    if (!folder_values_.erase(key)) folder_values_.insert(key);
    widgets_.folder_list->item(row)->setText(q(folder_row_text(row)));
    refresh();
}

// ---- Apply -----------------------------------------------------------------------------

Json SelectionWindow::criteria() const {
    return criteria_of(options_);
}

void SelectionWindow::apply() {
    // Criteria are passed on from options_, so the controls are read once more. In the other mode
    // the plan comes from the last refresh.
    read_controls();
    if (criteria_only_) {
        // Express projects need an output format; a choice without Express is accepted with no
        // format ticked.
        if (chosen_.types.empty() ||
            (chosen_.has_type("express") && chosen_.express_formats.empty())) {
            dialogs_.error(this, "Criteria",
                           "Choose at least one source file type and an output format for "
                           "selected Express projects.");
            return;
        }
        on_apply_(criteria());
    } else {
        // The null test comes first, as the counts exist only after a successful selection. A
        // listing of nothing but unsupported items is refused too.
        if (!result_ || result_->regular + result_->express == 0) {
            dialogs_.error(
                this, "Selection",
                "Choose at least one downloadable file or Express project and valid export "
                "formats.");
            return;
        }
        // plan() cannot give null here, because result_ was checked just above and nothing in
        // between resets it.
        on_apply_(*plan());
    }
    // Reached only after the callback; the refusals above return early and keep the window open
    // for corrections.
    close();
}

// ---- Pointer, keys, wheel and size -----------------------------------------------------

bool SelectionWindow::eventFilter(QObject* watched, QEvent* event) {
    // Returning true stops the event here, while false lets the watched widget handle it as usual.
    // Wheel turns and presses arrive from several widgets, so the mouse cases compare the watched
    // object before acting.
    const Widgets& w = widgets_;
    switch (event->type()) {
        case QEvent::Wheel: {
            const QPoint delta = static_cast<QWheelEvent*>(event)->angleDelta();
            return wheel(delta.y());
        }
        case QEvent::MouseButtonPress:
        // Qt reports the second press of a quick pair as a double click, not as a press. Handling
        // both means two fast clicks flip a row twice.
        case QEvent::MouseButtonDblClick:
            if (watched == w.table->viewport()) return click_include(event);
            if (watched == w.folder_list->viewport()) return click_folder(event);
            return false;
        case QEvent::MouseButtonRelease:
            // The press in the Include column went nowhere; neither does its release.
            return watched == w.table->viewport() && in_include_column(event);
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space) return false;
            if (watched == w.table) {
                // The event is consumed so that the table does not also apply its own meaning of
                // Space to the selection.
                toggle_item(w.table->currentIndex().row());
                return true;
            }
            if (watched == w.folder_list) {
                toggle(w.folder_list->currentRow());
                return true;
            }
            return false;
        case QEvent::Resize:
            if (watched == this) resize_labels(width());
            return false;
        default:
            return false;
    }
}

bool SelectionWindow::wheel(int delta) {
    // The other tabs keep their normal scrolling. A vertical delta of 0, as from a sideways
    // movement, is not handled either.
    if (widgets_.tabs->currentIndex() != DATES_TAB || delta == 0) return false;
    // A usual wheel notch is 120 units: 360 gives 3 steps and -240 gives 2. A small touchpad
    // movement of 30 divides to 0 and is raised to 1, so it still scrolls.
    const int steps = std::max(1, std::abs(delta / 120));
    QScrollBar* bar = widgets_.dates_area->verticalScrollBar();
    for (int i = 0; i < steps; ++i) {
        bar->triggerAction(delta > 0 ? QAbstractSlider::SliderSingleStepSub
                                     : QAbstractSlider::SliderSingleStepAdd);
    }
    // Consumed, so the scroll area does not scroll a second time for the same movement.
    return true;
}

// A press in the Include column flips that row and goes no further, so the table's own
// selection handling never sees it.
bool SelectionWindow::in_include_column(QEvent* event) const {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    return mouse->button() == Qt::LeftButton &&
           widgets_.table->columnAt(mouse->position().toPoint().x()) == INCLUDE_COLUMN;
}

bool SelectionWindow::click_include(QEvent* event) {
    if (!in_include_column(event)) return false;
    toggle_item(widgets_.table->rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y()));
    // The press is consumed even below the last row, where rowAt gives -1 and toggle_item does
    // nothing.
    return true;
}

// Anywhere on a folder's row flips it; the list then selects the row as usual.
bool SelectionWindow::click_folder(QEvent* event) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    QListWidget* list = widgets_.folder_list;
    // The lookup uses x = 0, so only the height of the click decides and a click to the right of a
    // short name still counts. Below the last row there is no item.
    QListWidgetItem* item = list->itemAt(0, mouse->position().toPoint().y());
    if (item) toggle(list->row(item));
    return false;
}

void SelectionWindow::resize_labels(int width) {
    // A window 940 wide wraps at 890. The floor of 300 takes effect below a width of 350, so the
    // labels never get a tiny or negative maximum.
    const int wrap = std::max(300, width - 50);
    for (QLabel* label : {widgets_.subtitle, widgets_.summary, widgets_.note})
        label->setMaximumWidth(wrap);
}

}  // namespace kestrabel
