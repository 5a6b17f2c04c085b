#include "driver/download.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "driver/page.h"
#include "driver/targets.h"

namespace kestrabel {
namespace fs = std::filesystem;

std::string plain_file_name(const std::string& suggested) {
    // The name comes from a server or a page: keep only its last component, so that it can
    // never point into another folder.
    std::string name = suggested;
    // Both separators count on every platform, so "..\a/b.txt" gives "b.txt".
    const auto separator = name.find_last_of("/\\");
    if (separator != std::string::npos) name.erase(0, separator + 1);
    std::string clean;
    // unsigned matters: the bytes of non-ASCII UTF-8 text are 0x80 and above and must pass, while
    // as signed values they would be negative and be dropped.
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
    }
    // Windows ignores dots and spaces at the end of a name. This also empties ".", "..", and the
    // like, which then become "download".
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.'))
        clean.pop_back();
    while (!clean.empty() && clean.front() == ' ')
        clean.erase(0, 1);
    if (clean.empty()) return "download";
    return clean;
}

Download::Download(std::shared_ptr<BrowserCore> browser, std::shared_ptr<DownloadCore> core)
    : browser_(std::move(browser)), core_(std::move(core)) {}

std::string Download::suggested_filename() const {
    return plain_file_name(core_->suggested_name);
}

std::string Download::url() const {
    return core_->url;
}

namespace {

const char* const IN_PROGRESS = "inProgress";
// The caller's check keeps its pace while the file is read in shorter steps.
constexpr Millis CHECK_STEP{100};
constexpr Millis READ_STEP{20};

// Cuts to tenths without rounding: 1500 ms gives "1.5 seconds", 1000 gives "1 second" and 30050
// gives "30 seconds".
std::string seconds_text(Millis limit) {
    const long long whole = limit.count() / 1000;
    const long long tenths = limit.count() % 1000 / 100;
    std::string text = std::to_string(whole);
    if (tenths != 0) text += "." + std::to_string(tenths);
    return text + (text == "1" ? " second" : " seconds");
}

}  // namespace

std::function<void()> Download::reading_step(const std::function<void()>& check) const {
    if (!core_->reading) core_->reading = std::make_unique<GrowingFileDigest>();
    return [this, check, partial = fs::path(), checked = Clock::time_point()]() mutable {
        if (partial.empty()) partial = partial_file();
        if (!partial.empty() && core_->reading) core_->reading->follow(partial);
        if (check && Clock::now() - checked >= CHECK_STEP) {
            checked = Clock::now();
            check();
        }
    };
}

void Download::wait_for_end(Millis stall_limit, const std::function<void()>& check,
                            bool reading) const {
    reading = reading && core_->state == IN_PROGRESS;
    const std::function<void()> between = reading ? reading_step(check) : check;
    bool ended = false;
    try {
        // A slow but steady transfer may take hours; only one that stopped sending is given up.
        for (;;) {
            auto deadline = core_->last_progress + stall_limit;
            // Short steps while reading: the end of the transfer is then noticed after a short
            // read, and little is left to read once it is.
            if (reading) deadline = std::min(deadline, Clock::now() + READ_STEP);
            ended = pump_checking(
                *browser_, [&] { return core_->state != IN_PROGRESS; }, deadline, between);
            if (ended || browser_->closed || browser_->connection->is_closed()) break;
            if (core_->last_progress + stall_limit <= Clock::now()) break;
        }
    } catch (...) {
        try {
            cancel();
        } catch (const std::exception&) {
            // The caller's reason to stop matters more than a failed clean-up.
        }
        throw;
    }
    if (ended) return;
    if (browser_->closed || browser_->connection->is_closed()) {
        remove_partial_files();
        throw std::runtime_error("The browser was closed before the download of " +
                                 suggested_filename() + " ended.");
    }
    const std::string reason =
        "The download stopped: no data arrived for " + seconds_text(stall_limit) + ".";
    cancel();
    core_->stopped_by = reason;
    throw std::runtime_error(reason);
}

// Returns without writing a file when the download ended other than completed; failure() tells the
// caller why.
void Download::save_as(const fs::path& path, Millis stall_limit,
                       const std::function<void()>& check) const {
    wait_for_end(stall_limit, check);
    if (core_->state != "completed") return;
    if (core_->removed) {
        throw std::runtime_error("The downloaded file " + suggested_filename() +
                                 " was already deleted.");
    }
    // Copied beside the target and renamed over it, so that a copy broken off midway never
    // looks like the file.
    const fs::path partial = temp_sibling(path);
    std::error_code error;
    fs::copy_file(core_->file, partial, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(partial, path, error);
    // Covers a failed copy and a failed rename alike. The partial file is deleted before the check
    // for room, so that it does not take up space itself.
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        const std::string text =
            "Could not save the download to " + path_text(path) + ": " + error.message();
        // A size that cannot be read leaves unknown set, and then the error code alone decides
        // whether the disk counts as full.
        std::error_code unknown;
        const std::uintmax_t bytes = fs::file_size(core_->file, unknown);
        if (is_disk_full(error) || (!unknown && no_room_for(path.parent_path(), bytes)))
            throw DiskFull(text);
        throw std::runtime_error(text);
    }
}

std::optional<FileDigest> Download::move_to(const fs::path& path, Millis stall_limit,
                                            const std::function<void()>& check) const {
    wait_for_end(stall_limit, check, true);
    std::unique_ptr<GrowingFileDigest> reading = std::move(core_->reading);
    if (core_->state == "completed" && !core_->removed) {
        std::error_code error;
        fs::rename(core_->file, path, error);
        if (!error) {
            core_->removed = true;
            // The rest is read under the new name: what a later look at path finds is then
            // what was read, or the digest is not given.
            if (!reading) reading = std::make_unique<GrowingFileDigest>();
            return reading->finish(path);
        }
    }
    // A copy is another file than the one read.
    reading.reset();
    save_as(path, stall_limit, check);
    if (core_->state != "completed") return std::nullopt;
    try {
        remove();
    } catch (const std::runtime_error&) {
        // Left to the driver's folder.
    }
    return std::nullopt;
}

// An empty string means success. Otherwise our own reason for stopping goes before the bare state.
std::string Download::failure(Millis stall_limit, const std::function<void()>& check) const {
    wait_for_end(stall_limit, check);
    if (core_->state == "completed") return std::string();
    return core_->stopped_by.empty() ? core_->state : core_->stopped_by;
}

// Has no effect on a download that has ended, so a completed file is not touched by a late cancel.
void Download::cancel() const {
    if (core_->state != IN_PROGRESS) return;
    if (!browser_->closed && !browser_->connection->is_closed()) {
        Connection& connection = *browser_->connection;
        try {
            connection.call("Browser.cancelDownload",
                            {{"guid", core_->guid}, {"browserContextId", core_->context_id}}, {},
                            Millis(10000));
            // The reply only acknowledges the request. Pumping goes on for up to 10 seconds so
            // that the change of state can arrive before the files are removed.
            connection.pump_until([&] { return core_->state != IN_PROGRESS; },
                                  Clock::now() + Millis(10000));
        } catch (const std::runtime_error&) {
            // A browser going away ends the transfer too.
        }
    }
    // Without word from the browser the state is set here, or later waits would start over on a
    // transfer that was given up.
    if (core_->state == IN_PROGRESS) core_->state = "canceled";
    remove_partial_files();
}

// The browser writes under the download's guid, with a suffix while the transfer runs.
std::vector<fs::path> Download::own_files() const {
    std::error_code error;
    const fs::path folder = core_->file.parent_path();
    const std::string own = path_text(core_->file.filename());
    std::vector<fs::path> files;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = path_text(entry->path().filename());
        if (name == own || name.rfind(own + ".", 0) == 0) files.push_back(entry->path());
    }
    return files;
}

fs::path Download::partial_file() const {
    for (const auto& file : own_files()) {
        if (file != core_->file) return file;
    }
    return {};
}

void Download::remove_partial_files() const {
    // Windows keeps a file that is still open until the reader lets go.
    core_->reading.reset();
    std::error_code error;
    for (const auto& file : own_files())
        fs::remove(file, error);
}

void Download::remove() const {
    core_->reading.reset();
    std::error_code error;
    fs::remove(core_->file, error);
    if (error) {
        throw std::runtime_error("Could not delete the browser's copy of " + suggested_filename() +
                                 ": " + error.message());
    }
    core_->removed = true;
    if (core_->state != "completed") remove_partial_files();
}

namespace {

// While a download is awaited the page's network is followed, for the status of documents
// it loads instead; only then, as following it costs an event for every request.
class WatchingResponses {
public:
    WatchingResponses(BrowserCore& browser, PageCore& page, ContextCore& context)
        : browser_(browser), page_(page), context_(context) {
        // Waits for the reply, so that following is on before the action runs. If it throws,
        // nothing has been counted yet and no destructor will run, so nothing needs undoing.
        browser_.connection->call("Network.enable", Json::object(), page_.session_id);
        page_.following_responses = true;
        ++context_.expecting;
    }
    // post() is used because a destructor should not wait for a reply.
    ~WatchingResponses() {
        --context_.expecting;
        page_.following_responses = false;
        page_.document_status.clear();
        try {
            browser_.connection->post("Network.disable", Json::object(), page_.session_id);
        } catch (const std::runtime_error&) {
            // The page or the browser went away: nothing to switch off.
        }
    }
    WatchingResponses(const WatchingResponses&) = delete;
    WatchingResponses& operator=(const WatchingResponses&) = delete;

private:
    BrowserCore& browser_;
    PageCore& page_;
    ContextCore& context_;
};

// The code on the browser's own error page (for instance ERR_INVALID_RESPONSE).
std::string browser_error_code(BrowserCore& browser, PageCore& page) {
    // Returns an empty string when no code shows up. The 3 seconds limit when a new try may begin;
    // a script started just before can take up to its own 3 seconds more.
    std::string reason;
    const auto until = Clock::now() + Millis(3000);
    // The error page draws its text a moment after it is shown.
    while (reason.empty() && Clock::now() < until && !page.closed) {
        ScriptResult text = run_page_script(browser, page,
                                            "(() => { const code = document.querySelector("
                                            "'.error-code'); return code ? "
                                            "code.textContent.trim() : ''; })()",
                                            Millis(3000));
        if (text.ok() && text.value.is_string()) reason = text.value.get<std::string>();
        if (reason.empty()) pause_until(browser, Millis(50), until);
    }
    return reason;
}

}  // namespace

Download Page::expect_download(const std::function<void()>& action,
                               std::chrono::milliseconds timeout,
                               const std::function<void()>& check) const {
    return expect_download([&action](const Effect&) { action(); }, timeout, check);
}

Download Page::expect_download(const std::function<void(const Effect& begun)>& action,
                               std::chrono::milliseconds timeout,
                               const std::function<void()>& check) const {
    ensure_page_usable(*browser_, *core_);
    auto context = browser_->contexts.find(core_->context_id);
    if (context == browser_->contexts.end()) {
        throw std::runtime_error("This page does not belong to a context that takes downloads.");
    }
    ContextCore& owner = *context->second;
    const std::size_t known = owner.downloads.size();
    const int error_pages = core_->error_pages;
    WatchingResponses watching(*browser_, *core_, owner);
    const auto begun = [&] {
        return owner.downloads.size() > known || core_->error_pages != error_pages || core_->closed;
    };

    const auto deadline = Clock::now() + timeout;
    action(begun);
    pump_checking(*browser_, begun, deadline, check);
    if (owner.downloads.size() > known) return Download(browser_, owner.downloads[known]);
    if (core_->error_pages != error_pages) {
        if (core_->error_status > 0) {
            throw std::runtime_error("The site answered " + std::to_string(core_->error_status) +
                                     " instead of a file.");
        }
        // The server refused the file; the browser shows its error page instead.
        const std::string reason = browser_error_code(*browser_, *core_);
        throw std::runtime_error("The download did not start: the browser could not load " +
                                 core_->error_url +
                                 (reason.empty() ? std::string() : " (" + reason + ")") + ".");
    }
    ensure_page_usable(*browser_, *core_);
    throw std::runtime_error("Timeout " + std::to_string(timeout.count()) +
                             " ms exceeded while waiting for a download to start.");
}

}  // namespace kestrabel
