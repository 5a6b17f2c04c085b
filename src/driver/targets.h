#pragma once
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/file_digest.h"
#include "driver/browser_process.h"
#include "driver/connection.h"

// What the driver knows about one browser's contexts, pages and downloads, kept current by
// the protocol's events. Shared by the driver's own layers; callers use the handle classes
// of browser.h, page.h, locator.h and download.h.

namespace kestrabel {

struct DownloadCore {
    std::string guid;
    std::string context_id;
    std::string url;
    std::string suggested_name;
    std::string state = "inProgress";  // then "completed" or "canceled"
    std::filesystem::path file;        // the driver's own copy, named by the guid
    bool removed = false;
    std::string stopped_by;  // why the driver cancelled it, when it did
    // Bytes received so far and when that count last grew: a transfer is judged by its
    // progress, not by how long it takes.
    double received = 0;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    // The driver's copy read while it arrives, for the digest move_to hands over.
    std::unique_ptr<GrowingFileDigest> reading;
};

struct PageCore {
    std::string target_id;
    std::string session_id;
    std::string context_id;
    std::string opener_id;
    std::string url = "about:blank";
    bool closed = false;
    std::string crash;  // why the page can no longer run scripts
    std::set<std::string> frames;
    std::string loader_id;              // main frame's current document
    std::deque<std::string> committed;  // latest main-frame loader ids, oldest first
    std::map<std::string, std::set<std::string>> loaded;  // loader id -> lifecycle events seen
    // Main-frame navigations that ended on an error page: the browser's own, or (while a
    // download is expected) the site's, answered with an HTTP status of 400 or more.
    int error_pages = 0;
    std::string error_url;
    int error_status = 0;  // the site's status; 0 for the browser's page
    bool following_responses = false;
    std::map<std::string, int> document_status;  // loader id -> HTTP status, while following
};

struct ContextCore {
    std::string id;
    std::filesystem::path download_folder;
    int viewport_width = 0;
    int viewport_height = 0;
    bool closed = false;
    bool persistent = false;  // the browser's default context, kept in a persistent profile
    int expecting = 0;        // downloads are being waited for
    std::vector<std::shared_ptr<DownloadCore>> downloads;
};

struct BrowserCore {
    // The browser's process, beside the connection that talks to it through its pipe: the
    // connection goes first. Null in a core that no browser was started for.
    std::unique_ptr<BrowserProcess> process;
    std::shared_ptr<Connection> connection;
    std::filesystem::path profile;    // ours, temporary: downloads, owners, usually the profile
    std::filesystem::path user_data;  // a persistent profile the user keeps; empty otherwise
    std::string version;
    std::string protocol_version;
    bool closed = false;
    std::map<std::string, std::shared_ptr<PageCore>> pages;  // by target id, in no order
    std::vector<std::string> page_order;                     // target ids as they appeared
    std::map<std::string, std::string> session_targets;
    std::map<std::string, std::shared_ptr<ContextCore>> contexts;
    std::map<std::string, std::shared_ptr<DownloadCore>> downloads;

    ~BrowserCore();
    void handle_event(const std::string& session, const std::string& method, const Json& params);
    void shut_down();
    std::shared_ptr<PageCore> page_of_session(const std::string& session) const;
    std::shared_ptr<PageCore> page_of_frame(const std::string& frame) const;
};

// Has the browser's connection hand every event to handle_event, for as long as the core lives.
void follow_events(BrowserCore& browser);

}  // namespace kestrabel

namespace kestrabel {

// The outcome of one script run in a page: its value, or why it failed. A transient failure
// (the document was replaced while the script ran) is worth repeating; so is an unanswered
// one (a busy page) while an operation still has time.
struct ScriptResult {
    Json value;
    std::string error;
    bool transient = false;
    bool unanswered = false;
    bool ok() const { return error.empty(); }
};

// JSON text of a value for use inside a script: texts that are not valid UTF-8 get
// replacement characters instead of failing.
inline std::string script_literal(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Provided by the page layer for the locator and download layers.
void ensure_page_usable(const BrowserCore& browser, const PageCore& page);
ScriptResult run_page_script(BrowserCore& browser, PageCore& page, const std::string& expression,
                             Millis limit);
// Runs a snippet of the injected helpers ("kb" names them), installing them first when the
// document does not have them yet.
ScriptResult run_helper_script(BrowserCore& browser, PageCore& page, const std::string& body,
                               Millis limit);
void dispatch_click(BrowserCore& browser, PageCore& page, double x, double y);
void insert_text(BrowserCore& browser, PageCore& page, const std::string& text);
void press_key(BrowserCore& browser, PageCore& page, const std::string& key);
// Lets the browser's events be handled for a while (never longer than until deadline).
void pause_until(BrowserCore& browser, Millis duration, Clock::time_point deadline);
// Handles events until done() holds or the deadline passes, calling check (when given)
// about every 100 ms meanwhile; its exceptions pass through. Returns done().
bool pump_checking(BrowserCore& browser, const std::function<bool()>& done,
                   Clock::time_point deadline, const std::function<void()>& check);

}  // namespace kestrabel
