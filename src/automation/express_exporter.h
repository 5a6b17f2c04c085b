#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "automation/inventory.h"
#include "automation/page_controls.h"
#include "common/concurrency.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/progress.h"
#include "driver/browser.h"
#include "driver/download.h"

// Phase 2 of a backup: each Express project opened in the editor of the signed-in browser,
// the formats its Download dialog offers read, and the planned ones exported, checked and
// installed into the Express destination's own store.

namespace kestrabel {

class BackupStore;

namespace express_pace {
using std::chrono::milliseconds;
inline constexpr milliseconds NAVIGATION{60000};
inline constexpr milliseconds EDITOR{90000};
inline constexpr milliseconds BUTTON{15000};
inline constexpr milliseconds DIALOG{20000};
inline constexpr milliseconds OPTIONS{15000};
inline constexpr milliseconds EXPORT_START{300000};
// How long the dialog's button may take to show that the export is under way.
inline constexpr milliseconds EXPORT_BEGINS{10000};
}  // namespace express_pace

// What one Express phase did, as its closing lines say.
struct ExportTally {
    int saved = 0, failed = 0, skipped = 0, unavailable = 0, attempted = 0;
    int from_earlier = 0;  // exports recorded from an earlier queue's copy, not exported again
};

class ExpressExporter {
public:
    // Opens the exporter's first page in the context.
    ExpressExporter(BrowserContext context, LogFunction log, StopFlag& stop);

    void check_stop() const;
    // SignInRequired unless the current page is on the Express host.
    void check_session() const;
    // After a failed step: the closed-browser error or SignInRequired when the session is
    // gone, so that the step is not recorded as the project's failure.
    void check_session_after_failure() const;
    // Opens the project in a fresh page and waits for the editor; returns its title.
    void open_project(const Json& item);
    void open_download();
    // Offered kinds → the option label each was found under.
    Json discover();
    std::filesystem::path export_one(const Json& item, const std::string& kind,
                                     const Json& available, BackupStore& store,
                                     const std::string& snapshot, const std::string& stamp = {});
    ExportTally run(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::optional<int> limit = std::nullopt, bool retry_failed = false,
                    const ItemVersions& versions = {});
    void record_failure(BackupStore& store, const std::string& snapshot, const std::string& asset,
                        const Json& item, const std::string& kind, const std::string& error);

    BrowserContext context;
    LogFunction log;
    // Told where the phase stands: before and after each project.
    ProgressFunction progress;
    StopFlag& stop;
    Page page;
    // How long an export's transfer may go without receiving a byte.
    std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT;
    // How each of the editor's controls answered: worked that way first next time.
    PageControls controls;

private:
    void say(const std::string& line) const;
    void check_still_signed_in() const;
    // While an export waits on the page: a pause, then the session.
    void check_export_wait() const;
    Locator commit_button() const;
    Locator format_control() const;
    Locator format_options() const;
    void close_format_list();
    void choose_format(const std::string& label);
    Download start_export(const std::string& label, bool& started);
    Download start_export_again(const Json& item, const std::string& label);

    std::string project_address_;  // where the open project's editor settled
};

}  // namespace kestrabel
