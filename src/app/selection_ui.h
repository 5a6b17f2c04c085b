#pragma once
#include <QAbstractTableModel>
#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "common/json_io.h"
#include "selection/selection.h"
#include "selection/selection_index.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTableView;

namespace kestrabel {

// The preview's rows over the candidate list: one pointer and one skipped mark per row.
// Cells are drawn on demand, so a refill costs nothing per column.
class PreviewModel : public QAbstractTableModel {
public:
    struct Row {
        const Json* item;
        bool skipped;
    };
    void refill(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<Row> rows_;
};

// The window in which the user chooses what is backed up: in criteria mode the dates,
// categories and Express formats (it returns Criteria); in review mode also folders and
// single items, with a live preview (it returns the SelectionPlan). It deletes itself
// when closed.
class SelectionWindow : public QDialog {
public:
    using ApplyFunction = std::function<void(const Json& result)>;

    SelectionWindow(QWidget* parent, std::shared_ptr<const Json> data, const Json& options,
                    ApplyFunction on_apply, bool criteria_only = false,
                    Dialogs dialogs = system_dialogs());

    void refresh();
    void refresh_folders();
    void set_types(bool on);
    void select_express();
    void set_folders(bool all);
    void toggle(int row);
    void set_selected_items(bool include);
    void skip_items() { set_selected_items(false); }
    void set_all_items(bool include);
    void toggle_item(int row);
    void restore_items();
    void apply();

    const Json& options() const { return options_; }
    // The plan of the last successful recomputation, made on first request; null when the
    // last recomputation failed.
    const Json* plan() const;
    const PreviewModel& preview() const { return preview_; }
    bool criteria_only() const { return criteria_only_; }

    struct Widgets {
        QTabWidget* tabs = nullptr;
        QLabel* heading = nullptr;
        QLabel* subtitle = nullptr;
        QLabel* summary = nullptr;
        QLabel* note = nullptr;
        QScrollArea* dates_area = nullptr;
        std::array<QRadioButton*, 5> months{};
        QCheckBox* uncertain = nullptr;
        QCheckBox* skip_saved = nullptr;
        std::array<QCheckBox*, TYPES.size()> types{};
        std::array<QCheckBox*, EXPORTS.size()> exports{};
        QPushButton* all_types = nullptr;
        QPushButton* clear_types = nullptr;
        QPushButton* express_only = nullptr;
        QPushButton* all_folders = nullptr;
        QPushButton* no_folders = nullptr;
        QListWidget* folder_list = nullptr;
        QPushButton* select_all = nullptr;
        QPushButton* clear_all = nullptr;
        QPushButton* include_selected = nullptr;
        QPushButton* skip_selected = nullptr;
        QPushButton* restore_skipped = nullptr;
        QTableView* table = nullptr;
        QPushButton* apply = nullptr;
        QPushButton* cancel = nullptr;
    };
    const Widgets& widgets() const { return widgets_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lay_out(int width);
    QWidget* dates_tab();
    QWidget* folders_tab();
    QWidget* items_tab();
    QWidget* footer(int width);
    std::string footer_note() const;
    void connect_controls();
    void read_controls();
    void show_plan_summary();
    void fill_preview();
    void store_skips();
    void set_skips(const std::vector<int>& rows, bool include);
    std::string folder_row_text(int row) const;
    bool wheel(int delta);
    bool in_include_column(QEvent* event) const;
    bool click_include(QEvent* event);
    bool click_folder(QEvent* event);
    void resize_labels(int width);
    Json criteria() const;

    std::shared_ptr<const Json> data_;
    ApplyFunction on_apply_;
    bool criteria_only_;
    Dialogs dialogs_;
    std::unique_ptr<SelectionIndex> index_;  // over *data_, made once
    Json options_;
    // What options_ holds, as read_choices reads it: kept beside it so that a click need not
    // read every folder and skipped id again.
    SelectionChoices chosen_;
    bool incomplete_ = false;
    std::optional<SelectionResult> result_;
    LocalTime computed_at_{};
    mutable std::optional<Json> plan_;
    PreviewModel preview_;
    std::vector<std::string> all_folders_;
    std::set<std::string> folder_values_;
    std::set<std::string> excluded_;
    Widgets widgets_;
};

}  // namespace kestrabel
