#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_io.h"
#include "workflow/worker.h"

namespace kestrabel {

inline constexpr const char* APP_VERSION = "0.7.0-preview";
inline constexpr const char* SETTINGS_FILE = "workflow-settings.json";

// The main window's state that outlives a single widget: what the user chose, what the
// session learnt, and whether a command runs. Owned by the user interface thread.
struct ControllerState {
    std::string regular;  // destination field texts, as typed
    std::string express;
    Json criteria = nullptr;       // Criteria or null
    Json saved_options = nullptr;  // SelectionOptions of the last applied selection, or null
    Json plan = nullptr;           // the applied SelectionPlan, or null
    std::optional<std::filesystem::path> plan_regular;
    bool review_ready = false;
    std::optional<std::filesystem::path> report_folder;
    bool busy = false;
    bool opened = false;
};

// Home/Documents/Adobe Backup/Files and .../Express.
std::string default_regular_folder();
std::string default_express_folder();

// Start values from the settings file; an unreadable or invalid file yields the defaults.
ControllerState load_controller_state(const std::filesystem::path& settings_file);

// The six keys in their order, for the settings file.
Json settings_document(const ControllerState& state);

// Writes the settings file atomically with \u escapes. Throws FileSystemError.
void save_settings_file(const std::filesystem::path& settings_file, const ControllerState& state);

struct ButtonStates {
    bool open = false;
    bool criteria = false;
    bool review = false;
    bool refresh = false;
    bool actions = false;  // test, run, retry
    bool pause = false;
    bool reports = false;
    bool choosers = false;
    std::string review_text;
};

ButtonStates button_states(const ControllerState& state);

// One line about the saved criteria: the date range, then the chosen source types.
std::string describe_criteria(const Json& criteria);

// The selection line as the window starts.
std::string initial_selection_line(const ControllerState& state);

// What `submit` does with a command once the gates have looked at it.
struct SubmitDecision {
    enum class Kind { Ignore, OpenCriteria, ShowError, Post };
    Kind kind = Kind::Ignore;
    std::string error;      // for ShowError: the "Backup folders" message
    std::string log_line;   // a line to log before posting, or empty
    WorkerCommand command;  // for Post
};

// The gates of submit, in order: busy, missing criteria, destinations, plan and folder.
SubmitDecision gate_submit(const ControllerState& state, const std::string& command);

}  // namespace kestrabel
