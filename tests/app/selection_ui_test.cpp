// The selection window in both modes, driven through its controls offscreen.
#include "app/selection_ui.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QWheelEvent>

#include "qt_application.h"

namespace kestrabel {
namespace {

using testing::application;

// folders is the path from the top level down: {"Clients", "2024"} is shown as Clients/2024, and
// an empty array means the top level. With type left empty, the kind has to come from the name:
// top.psd is listed as Photoshop.
Json item(const std::string& id, const std::string& name, Json folders,
          const std::string& type = "") {
    return {{"id", id},
            {"name", name},
            {"type", type},
            {"modified", "Jun 1, 2024"},
            {"folders", std::move(folders)}};
}

// Three regular files in three folders, one Express project and one other unsupported item.
Json inventory(bool with_express = true) {
    Json unsupported = Json::array({item("u2", "board.idea", {"Clients"}, "Firefly board")});
    if (with_express) {
        // Poster goes in front of board.idea, and unsupported items are listed after the three
        // files, so Poster is row 3 and board.idea row 4. Tests that address rows by number rely
        // on this.
        unsupported.insert(unsupported.begin(), item("u1", "Poster", {"Clients"}, "Adobe Express"));
    }
    return {{"snapshot", "0123456789abcdef0123456789abcdef"},
            {"created", "2024-06-10 14:00:00"},
            {"files",
             {item("f1", "top.psd", Json::array()), item("f2", "logo.png", {"Clients"}),
              item("f3", "plan.pdf", {"Clients", "2024"})}},
            {"unsupported", unsupported}};
}

// What a window reported back: how often it handed over a value, the latest value, and the title
// and text of each dialog. Counts add up over several windows in one test unless the test resets
// the struct.
struct Result {
    int calls = 0;
    Json value;
    std::vector<std::pair<QString, QString>> errors;
};

// Replaces the message boxes with entries in result, so no modal dialog blocks the test. The
// lambda keeps a reference, so result must outlive each window given these dialogs.
Dialogs recording(Result& result) {
    Dialogs dialogs;
    dialogs.error = [&result](QWidget*, const QString& title, const QString& text) {
        result.errors.emplace_back(title, text);
    };
    // Warnings land in the same list as errors, so a check for exactly one error also rules out a
    // stray warning.
    dialogs.warning = dialogs.error;
    return dialogs;
}

// Owns at most one selection window at a time and drives it through its real controls. The window
// reports through the callback and dialogs into result, while the tests read the table through the
// preview model and the choices through options() and plan().
class SelectionWindowTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    // The QPointer is null if the window has already gone, whether the test deleted it or it
    // closed itself, and deleting null does nothing.
    void TearDown() override { delete window; }

    SelectionWindow& open(const Json& data, const Json& options, bool criteria_only) {
        // The pointer is simply overwritten, so a test that opens another window deletes the
        // earlier one first; TearDown sees just the last. Nothing here calls show, as the window
        // makes itself visible.
        window = new SelectionWindow(
            nullptr, std::make_shared<const Json>(data), options,
            [this](const Json& value) {
                ++result.calls;
                result.value = value;
            },
            criteria_only, recording(result));
        return *window;
    }
    SelectionWindow& review(const Json& data = inventory()) {
        // Passes the default options for this very inventory, which leave all five items ticked.
        return open(data, defaults(data), false);
    }
    const SelectionWindow::Widgets& w() const { return window->widgets(); }
    // Names in row order. Skipped items are included, since they stay in the table unticked; items
    // filtered out by type or folder are not.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& row : window->preview().rows())
            names.push_back((*row.item)["name"].get<std::string>());
        return names;
    }
    QString cell(int row, int column) const {
        return window->preview()
            .data(window->preview().index(row, column), Qt::DisplayRole)
            .toString();
    }
    // Sorted because Qt gives no order for selectedRows, and the tests compare against ascending
    // lists.
    std::vector<int> selected_rows() const {
        std::vector<int> rows;
        for (const auto& index : w().table->selectionModel()->selectedRows())
            rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    void select_rows(std::initializer_list<int> rows) {
        auto* selection = w().table->selectionModel();
        selection->clearSelection();
        for (int row : rows) {
            // The Rows flag widens the selection from column 0 to the whole row; selectedRows
            // reports a row only when all its columns are selected.
            selection->select(window->preview().index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    void tick(QCheckBox* box, bool on) {
        // A click, unlike setChecked, also emits the clicked signal, as a person's click does. A
        // box already in the wanted state is left alone, since a click would flip it.
        if (box->isChecked() != on) box->click();
    }
    // The boxes stand in the same order as TYPES, so a key's index there finds its box. An unknown
    // key gives nullptr, which the callers dereference unchecked, so they must pass a key that
    // exists.
    QCheckBox* type_box(std::string_view key) const {
        for (std::size_t i = 0; i < TYPES.size(); ++i) {
            if (TYPES[i].key == key) return w().types[i];
        }
        return nullptr;
    }

    // Turns null by itself when the window is destroyed, which lets a test see that the window
    // closed and keeps TearDown from deleting it twice.
    QPointer<SelectionWindow> window;
    Result result;
};

// ---- Criteria mode ---------------------------------------------------------------------

TEST_F(SelectionWindowTest, CriteriaModeOpensWithTheDefaultsOnOneTab) {
    // Null options stand for no saved criteria, so the window falls back on its defaults. The
    // inventory is empty because nothing has been scanned at this point.
    open({{"snapshot", "criteria-only"}, {"files", Json::array()}, {"unsupported", Json::array()}},
         nullptr, true);
    EXPECT_EQ(window->windowTitle(), "Set dates and file types — Quorvel");
    EXPECT_EQ(w().heading->text(), "Set your criteria first.");
    EXPECT_TRUE(w().tabs->isTabVisible(0));
    EXPECT_FALSE(w().tabs->isTabVisible(1));
    EXPECT_FALSE(w().tabs->isTabVisible(2));
    EXPECT_EQ(w().summary->text(), "15 source file types selected. No scan has started.");
    EXPECT_EQ(w().note->text(),
              "Saving criteria does not scan or download anything. Next, sign in and click Scan & "
              "review folders/files.");
    EXPECT_EQ(w().apply->text(), "Save criteria");
    EXPECT_TRUE(w().months[4]->isChecked()) << "Everything";
    EXPECT_TRUE(w().uncertain->isChecked());
    std::vector<bool> exports;
    for (QCheckBox* box : w().exports)
        exports.push_back(box->isChecked());
    // The boxes run psd, png, pdf, mp4, pptx. Only pdf, at index 2, starts unticked, which matches
    // the four formats saved below.
    EXPECT_EQ(exports, (std::vector<bool>{true, true, false, true, true}));

    w().months[2]->click();  // 1 year
    tick(type_box("express"), false);
    w().apply->click();
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(result.calls, 1);
    Json types = Json::array();
    for (const auto& type : TYPES) {
        if (type.key != "express") types.push_back(type.key);
    }
    // Comparing the whole object also shows that nothing extra was saved: with its box unticked,
    // skip_saved adds no key.
    EXPECT_EQ(result.value, (Json{{"months", 12},
                                  {"types", types},
                                  {"include_uncertain", true},
                                  {"express_formats", {"psd", "png", "mp4", "pptx"}}}));
    QApplication::processEvents();
    // No event loop is running, and processEvents does not carry out deferred deletes by itself,
    // so they are sent explicitly before looking at the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull()) << "the window closes after a successful save";
}

// Skipping files saved by earlier scans is off until ticked, saved with the criteria only when
// ticked, and part of the applied selection, whose footer then says what it means.
TEST_F(SelectionWindowTest, SkipSavedIsSavedOnlyWhenTickedAndChangesTheSelection) {
    open({{"snapshot", "criteria-only"}, {"files", Json::array()}, {"unsupported", Json::array()}},
         nullptr, true);
    EXPECT_FALSE(w().skip_saved->isChecked());
    EXPECT_EQ(w().skip_saved->text(),
              "Skip files already backed up from an earlier scan (same file, same date)");
    tick(w().skip_saved, true);
    w().apply->click();
    ASSERT_EQ(result.calls, 1);
    EXPECT_EQ(result.value["skip_saved"], true);
    const Json criteria = result.value;
    // The saved window may still have its own deferred delete queued. Deleting it here is fine, as
    // Qt drops the events posted to an object that is destroyed.
    delete window;

    const Json data = inventory();
    // The id of the same inventory with default options, as the baseline: it must differ with
    // skip_saved on and come back once the option is off.
    const Json plain_id = create_selection(data, defaults(data))["id"];
    open(data, review_options(data, criteria), false);
    EXPECT_TRUE(w().skip_saved->isChecked());
    EXPECT_EQ(w().note->text(),
              "Your selection gets a saved queue. Files already backed up from an earlier scan "
              "and unchanged since are not copied again.");
    w().apply->click();
    ASSERT_EQ(result.calls, 2);
    // The second window was opened from the saved criteria and the box was not touched, so the
    // option has survived saving, review_options and applying.
    EXPECT_EQ(result.value["options"]["skip_saved"], true);
    EXPECT_NE(result.value["id"], plain_id);
    delete window;

    open(data, review_options(data, criteria), false);
    tick(w().skip_saved, false);
    EXPECT_EQ(w().note->text(),
              "Your selection gets a saved queue. Changing filters creates a new selection and "
              "may save additional copies.");
    w().apply->click();
    ASSERT_EQ(result.calls, 3);
    // Unticking removes the key instead of storing false. The options then equal the plain ones,
    // and so does the id.
    EXPECT_FALSE(result.value["options"].contains("skip_saved"));
    EXPECT_EQ(result.value["id"], plain_id);
}

TEST_F(SelectionWindowTest, SaveCriteriaRefusesNoTypeAndExpressWithoutAFormat) {
    struct Case {
        const char* name;
        Json criteria;
    };
    // Each case breaks one half of the rule. The first has a format but no type; the second has
    // psd as a valid type, yet is refused because express is ticked without a format.
    const Case cases[] = {
        {"no category", {{"types", Json::array()}, {"express_formats", {"png"}}}},
        {"express without format",
         {{"types", {"psd", "express"}}, {"express_formats", Json::array()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run inside one test, so the counts are cleared by hand for each pass.
        result = {};
        open({{"snapshot", "criteria-only"},
              {"files", Json::array()},
              {"unsupported", Json::array()}},
             c.criteria, true);
        w().apply->click();
        EXPECT_EQ(result.calls, 0);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].first, "Criteria");
        EXPECT_EQ(result.errors[0].second,
                  "Choose at least one source file type and an output format for selected "
                  "Express projects.");
        EXPECT_TRUE(window->isVisible()) << "a refused save leaves the window open";
        delete window;
    }
}

TEST_F(SelectionWindowTest, ExpressProjectsOnlyTicksPsdAndPngOnlyWhenNoFormatIsTicked) {
    struct Case {
        Json formats;
        std::vector<bool> expected;
    };
    // With no format ticked the button fills in psd and png; with pdf already chosen it keeps that
    // choice and adds nothing.
    const Case cases[] = {
        {Json::array(), {true, true, false, false, false}},
        {{"pdf"}, {false, false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formats.dump());
        open({{"snapshot", "criteria-only"},
              {"files", Json::array()},
              {"unsupported", Json::array()}},
             {{"types", {"psd", "png"}}, {"express_formats", c.formats}}, true);
        w().express_only->click();
        std::vector<bool> ticked;
        for (QCheckBox* box : w().types)
            ticked.push_back(box->isChecked());
        // The window opened with psd and png ticked as source types, so a single tick left over
        // means the button cleared them as well as ticking express.
        EXPECT_EQ(std::count(ticked.begin(), ticked.end(), true), 1);
        EXPECT_TRUE(type_box("express")->isChecked());
        std::vector<bool> exports;
        for (QCheckBox* box : w().exports)
            exports.push_back(box->isChecked());
        EXPECT_EQ(exports, c.expected);
        EXPECT_EQ(w().summary->text(), "1 source file types selected. No scan has started.");
        delete window;
    }
}

// ---- Review mode -----------------------------------------------------------------------

TEST_F(SelectionWindowTest, ReviewModeListsTheCandidatesWithTheirCounts) {
    review();
    EXPECT_EQ(window->windowTitle(), "Review folders and files — Quorvel");
    EXPECT_EQ(w().tabs->currentIndex(), 1) << "Folders first";
    EXPECT_EQ(w().subtitle->text(),
              "Inventory: 3 regular files and 1 Express projects before filters. Choose folders "
              "and matching files.");
    EXPECT_EQ(w().note->text(),
              "Your selection gets a saved queue. Changing filters creates a new selection and "
              "may save additional copies.");
    // The two unsupported items are counted apart: Poster, of type Adobe Express, as a project,
    // and board.idea as another unsupported item.
    EXPECT_EQ(w().summary->text(),
              "3 regular files · 1 Express projects · 1 other unsupported items · 0 uncertain "
              "dates · 0 individually skipped. Date range: Everything.");
    EXPECT_EQ(listed(), (std::vector<std::string>{"top.psd", "logo.png", "plan.pdf", "Poster",
                                                  "board.idea"}));
    const std::vector<QString> first_row = {cell(0, 0), cell(0, 1), cell(0, 2), cell(0, 3),
                                            cell(0, 4)};
    // The columns are the include mark, name, folder, type and date; the tests pass these
    // positions to cell.
    EXPECT_EQ(first_row, (std::vector<QString>{"☑", "top.psd", "(Top level)",
                                               "Photoshop (PSD / PSB)", "Jun 1, 2024"}));
    EXPECT_EQ(cell(2, 2), "Clients/2024");
    std::vector<QString> folders;
    for (int row = 0; row < w().folder_list->count(); ++row)
        folders.push_back(w().folder_list->item(row)->text());
    // Each folder that holds an item has its own row, in path order, with the top level first.
    // Clients/2024 is separate from Clients and can be ticked on its own.
    EXPECT_EQ(folders,
              (std::vector<QString>{"☑ (Top-level files)", "☑ Clients", "☑ Clients/2024"}));
    const QHeaderView* header = w().table->horizontalHeader();
    EXPECT_EQ(window->preview().headerData(4, Qt::Horizontal, Qt::DisplayRole), "Modified (Adobe)");
    EXPECT_EQ(header->sectionSize(0), 70) << "the Include column's minimum width wins";
    EXPECT_EQ(header->sectionSize(1), 230);

    w().months[0]->click();  // 3 months
    // The cutoff is read back from the plan, so the test need not work out a date itself. The
    // first ten characters are the date without the time.
    const std::string cutoff = (*window->plan())["options"]["cutoff"];
    EXPECT_TRUE(w().summary->text().contains(
        QString::fromStdString(". Modified since " + cutoff.substr(0, 10))));
}

TEST_F(SelectionWindowTest, AnEmptyPlanNamesTheFirstReasonThatApplies) {
    struct Case {
        const char* name;
        bool with_express;
        std::vector<std::string> types;
        const char* reason;
    };
    // No case has a matching file, so the plan is empty in all three. They differ in whether the
    // inventory has a project and whether express is ticked; the general reason appears only when
    // neither Express reason fits.
    const Case cases[] = {
        {"express unticked",
         true,
         {"gif"},
         "The inventory contains 1 Express projects, but that source type is unchecked. Use "
         "Dates & formats > Express projects only."},
        {"no express in inventory",
         false,
         {"express"},
         "No Express projects in this inventory. Cancel and use Rescan Your files using chosen "
         "types to include projects outside the previous folder."},
        {"nothing else",
         false,
         {"gif"},
         "Nothing matches the current source types, dates, folders and skipped items. Review "
         "Dates & formats and folder selections."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        review(inventory(c.with_express));
        w().clear_types->click();
        // After clear_types each box is off, so one plain click ticks it.
        for (const auto& key : c.types)
            type_box(key)->click();
        EXPECT_TRUE(w().summary->text().startsWith("0 regular files · 0 Express projects"));
        // The reason stands on a line of its own after the counts, hence the newline in the
        // expected ending.
        EXPECT_TRUE(w().summary->text().endsWith("\n" + QString(c.reason)))
            << w().summary->text().toStdString();
        w().apply->click();
        // Applying an empty plan is refused with one dialog, and the callback is not called.
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].first, "Selection");
        EXPECT_EQ(result.calls, 0);
        result = {};
        delete window;
    }
}

TEST_F(SelectionWindowTest, UntickingEveryFormatWithAProjectSelectedEmptiesThePreview) {
    review();
    for (QCheckBox* box : w().exports)
        tick(box, false);
    EXPECT_EQ(w().summary->text(),
              "Select at least one Express export format, or uncheck Adobe Express projects.");
    EXPECT_EQ(window->preview().rowCount(), 0);
    // A missing format leaves no plan at all, unlike filters that match nothing, where the summary
    // still gives counts of zero. Code that reads plan() has to allow for null.
    EXPECT_EQ(window->plan(), nullptr);
    w().apply->click();
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].second,
              "Choose at least one downloadable file or Express project and valid export "
              "formats.");
}

TEST_F(SelectionWindowTest, SkippedProjectsStayListedWhenNoFormatIsTicked) {
    review();
    // Skipping comes before the formats are unticked. With Poster skipped no project is selected,
    // so no format is needed and the plan stays valid, where the test above loses it.
    window->toggle_item(3);  // Poster
    for (QCheckBox* box : w().exports)
        tick(box, false);
    ASSERT_NE(window->plan(), nullptr) << w().summary->text().toStdString();
    EXPECT_EQ((*window->plan())["summary"]["express"], 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"top.psd", "logo.png", "plan.pdf", "Poster",
                                                  "board.idea"}));
    EXPECT_EQ(cell(3, 0), "☐");
    const PreviewModel& preview = window->preview();
    EXPECT_EQ(qvariant_cast<QColor>(preview.data(preview.index(3, 1), Qt::ForegroundRole)),
              QColor("#777777"));
    // An invalid variant means the model sets no colour, so an included row is drawn in the view's
    // default one.
    EXPECT_FALSE(preview.data(preview.index(0, 1), Qt::ForegroundRole).isValid());
}

TEST_F(SelectionWindowTest, SkipIncludeAndRestoreWorkOnSeveralRowsAndHiddenItems) {
    review();
    w().tabs->setCurrentIndex(2);
    // Rows 0 and 2 are top.psd (f1) and plan.pdf (f3), the two ids expected among the exclusions;
    // logo.png in between remains the one regular file.
    select_rows({0, 2});
    w().skip_selected->click();
    EXPECT_EQ(cell(0, 0), "☐");
    EXPECT_EQ(cell(1, 0), "☑");
    EXPECT_EQ(cell(2, 0), "☐");
    EXPECT_TRUE(selected_rows().empty()) << "rebuilding the table clears its selection";
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f1", "f3"}));
    EXPECT_EQ((*window->plan())["summary"]["regular"], 1);
    EXPECT_TRUE(w().summary->text().contains("· 2 individually skipped."));

    // Including works on a mixed selection: f1 loses its skip, f2 had none and is unchanged, and
    // f3 is not selected and stays skipped.
    select_rows({0, 1});  // one greyed, one ticked
    w().include_selected->click();
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f3"}));

    // A skip survives its category leaving and coming back; only Restore clears it.
    tick(type_box("pdf"), false);
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_TRUE(w().summary->text().contains("· 1 individually skipped."));
    // Select all reaches the listed rows only. plan.pdf is hidden by its type, so its skip
    // remains.
    w().select_all->click();
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f3"}));
    tick(type_box("pdf"), true);
    EXPECT_EQ(cell(2, 0), "☐");
    w().clear_all->click();
    // With pdf ticked again all five items are listed, so clearing skips each of them, the two
    // unsupported ones included.
    EXPECT_EQ(window->options()["excluded_ids"].size(), 5u);
    tick(type_box("pdf"), false);
    // Restore is pressed while plan.pdf is hidden, to show that it also clears skips on items that
    // are not listed.
    w().restore_skipped->click();
    EXPECT_TRUE(window->options()["excluded_ids"].empty());
    // The pdf type is still off, so top.psd and logo.png are the two regular files left.
    EXPECT_EQ((*window->plan())["summary"]["regular"], 2);

    w().apply->click();
    ASSERT_EQ(result.calls, 1);
    // One type fewer than the 15 ticked by default, as pdf is off.
    EXPECT_EQ(result.value["options"]["types"].size(), 14u);
    EXPECT_EQ(result.value["summary"]["regular"], 2);
}

// Sends a left press followed by its release, as a full click. Any other event type is sent alone.
// The point is in the target's own coordinates, so for a table or list the target must be its
// viewport.
void press(QWidget* target, QPoint at, QEvent::Type type = QEvent::MouseButtonPress) {
    QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    if (type != QEvent::MouseButtonPress) return;
    // On release the left button is the one that changed, but no button is held any more, hence
    // NoButton for the second argument.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(target->mapToGlobal(at)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST_F(SelectionWindowTest, AClickInTheIncludeColumnFlipsTheRowAndLeavesItTheOnlySelection) {
    review();
    window->resize(900, 760);  // room below the last row
    w().tabs->setCurrentIndex(2);
    // The resize and the tab change must be laid out before visualRect gives usable positions.
    QApplication::processEvents();
    QTableView* table = w().table;
    const auto centre = [&](int row, int column) {
        return table->visualRect(window->preview().index(row, column)).center();
    };
    press(table->viewport(), centre(1, 1));  // the Name column only selects
    EXPECT_EQ(selected_rows(), std::vector<int>{1});
    EXPECT_TRUE(window->options()["excluded_ids"].empty());

    press(table->viewport(), centre(2, 0));
    // Only f3 is skipped: the press on row 1 moved the selection but changed no mark, and the
    // click in column 0 acts on the row under the pointer, not on the selected one.
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f3"}));
    EXPECT_EQ(cell(2, 0), "☐");
    EXPECT_EQ(listed()[2], "plan.pdf") << "the row keeps its place";
    EXPECT_EQ(selected_rows(), std::vector<int>{2});
    EXPECT_EQ(table->currentIndex().row(), 2);

    // Half the table's width less 20 is taken from the centre, so the press lands about 20 pixels
    // from the left edge, above the Include column.
    press(table->horizontalHeader()->viewport(),
          table->horizontalHeader()->rect().center() - QPoint(table->width() / 2 - 20, 0));
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f3"})) << "the heading does nothing";
    EXPECT_EQ(selected_rows(), std::vector<int>{2});

    // The x is that of the Include column but the y is 2 pixels above the viewport's bottom, below
    // the last row, so the press hits the right column without hitting an item.
    press(table->viewport(), QPoint(centre(0, 0).x(), table->viewport()->height() - 2));
    EXPECT_EQ(window->options()["excluded_ids"], (Json{"f3"})) << "no row under the pointer";
}

TEST_F(SelectionWindowTest, FolderClicksAndNoFoldersThenAllFolders) {
    Json options = defaults(inventory());
    options["folders"] = {"Clients", "Gone/Elsewhere"};  // a key this inventory lacks
    open(inventory(), options, false);
    QApplication::processEvents();
    QListWidget* list = w().folder_list;
    EXPECT_EQ(list->item(0)->text(), "☐ (Top-level files)");
    // A folder choice does not reach into subfolders: with Clients ticked, plan.pdf in
    // Clients/2024 is left out. The unknown key matches nothing and does no harm to the rest.
    EXPECT_EQ(listed(), (std::vector<std::string>{"logo.png", "Poster", "board.idea"}));

    // Anywhere along the row, far right included.
    const QRect row = list->visualItemRect(list->item(2));
    press(list->viewport(), QPoint(list->viewport()->width() - 3, row.center().y()));
    EXPECT_EQ(list->item(2)->text(), "☑ Clients/2024");
    EXPECT_EQ(list->currentRow(), 2);
    // Ticking Clients/2024 adds plan.pdf to the three already listed.
    EXPECT_EQ(listed().size(), 4u);

    w().no_folders->click();
    // An empty array means no folder at all, not the absence of a folder filter, so the preview is
    // emptied.
    EXPECT_EQ(window->options()["folders"], Json::array());
    EXPECT_TRUE(w().summary->text().endsWith(
        "\nNothing matches the current source types, dates, folders and skipped items. Review "
        "Dates & formats and folder selections."));
    EXPECT_EQ(list->item(1)->text(), "☐ Clients");

    w().all_folders->click();
    // The empty text is the key of the top-level files. The list is built from this inventory's
    // folders, so Gone/Elsewhere does not return.
    EXPECT_EQ(window->options()["folders"], (Json{"", "Clients", "Clients/2024"}));
    EXPECT_EQ(list->item(0)->text(), "☑ (Top-level files)");
    EXPECT_EQ(listed().size(), 5u);
}

TEST_F(SelectionWindowTest, APartialInventoryReplacesTheFootnote) {
    Json data = inventory();
    data["scan_incomplete"] = true;
    // Two failed folders give the 2 in the footnote.
    data["scan_errors"] = {{{"folder", "A"}}, {{"folder", "B"}}};
    review(data);
    EXPECT_EQ(w().note->text(),
              "PARTIAL INVENTORY: 2 folders failed. Check .adobe-backup/scan-failures.csv. Only "
              "scanned files appear here.");
    EXPECT_EQ(listed().size(), 5u) << "reviewed normally";
}

TEST_F(SelectionWindowTest, TheWheelScrollsTheDatesTabOverTheWholeWindowAndTheLabelsRewrap) {
    review();
    window->resize(640, 460);
    w().tabs->setCurrentIndex(0);
    QApplication::processEvents();
    QScrollBar* bar = w().dates_area->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the tab's content is taller than the small window";
    // Sends one wheel event near the target's top left corner and tells whether it was accepted.
    // Qt counts 120 for one notch of an ordinary wheel, and a negative value scrolls down.
    const auto wheel = [&](QWidget* target, int delta) {
        QWheelEvent event(QPointF(5, 5), QPointF(target->mapToGlobal(QPoint(5, 5))), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    };
    // A synthesized wheel event does not travel up to the parents as a real one does: it is
    // sent where the footer's would arrive (the window) and where the tab's own would.
    EXPECT_TRUE(wheel(window, -240));
    // -240 is two notches down, hence two single steps from the top. The next turn of 120 goes
    // back up one.
    EXPECT_EQ(bar->value(), 2 * bar->singleStep());
    EXPECT_TRUE(wheel(w().dates_area->viewport(), 120));
    EXPECT_EQ(bar->value(), bar->singleStep());
    EXPECT_TRUE(wheel(window, -60)) << "a small turn is still one step";
    // -60 is half a notch, but it is not rounded away to nothing: the bar goes from one step to
    // two.
    EXPECT_EQ(bar->value(), 2 * bar->singleStep());

    w().tabs->setCurrentIndex(1);
    // Events start out accepted, so false means the window explicitly ignored this one.
    EXPECT_FALSE(wheel(window, 120));
    EXPECT_EQ(bar->value(), 2 * bar->singleStep()) << "other tabs leave the wheel alone";

    window->resize(900, 700);
    QApplication::processEvents();
    // The limit follows the window's width, here 900 less 50, so the long texts wrap anew after a
    // resize.
    EXPECT_EQ(w().summary->maximumWidth(), 850);
    EXPECT_EQ(w().note->maximumWidth(), 850);
}

}  // namespace
}  // namespace kestrabel
