#include "driver/browser.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/destination_lock.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/system_files.h"
#include "common/uuid.h"
#include "driver/targets.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

const char* const PROFILE_PREFIX = "kestrabel-browser-";
// Lists the processes that use a profile, one "<id> <start time>" line each: the program
// that made it, then its browser. A profile none of them runs for any more was left by a
// program that was killed; without the file a folder is not known to be ours.
const char* const OWNERS_FILE = "kestrabel-owners";

// A real folder, not a link to one, and ours.
bool is_own_real_folder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)) || error) return false;
    return system_files::owned_by_us(folder);
}

void add_owner(const fs::path& profile, const std::optional<HelperProcess>& owner) {
    if (!owner) return;
    std::ofstream out(profile / OWNERS_FILE, std::ios::app | std::ios::binary);
    out << owner->pid << ' ' << owner->start << '\n';
}

// Nothing unless the file is exactly what add_owner writes.
std::optional<std::vector<HelperProcess>> read_owners(const fs::path& profile) {
    const fs::path file = profile / OWNERS_FILE;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error)) || error) return std::nullopt;
    if (fs::file_size(file, error) > 4096 || error) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::vector<HelperProcess> owners;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        HelperProcess owner;
        std::string rest;
        if (line.find_first_not_of("0123456789 ") != std::string::npos ||
            !(fields >> owner.pid >> owner.start) || fields >> rest || owner.pid <= 0) {
            return std::nullopt;
        }
        owners.push_back(owner);
    }
    if (owners.empty()) return std::nullopt;
    return owners;
}

fs::path create_profile_folder() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) {
        throw std::runtime_error(
            "Could not create a temporary browser profile: " + error.message() + ".");
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        fs::path folder = base / (PROFILE_PREFIX + random_hex32());
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
            add_owner(folder, this_process());
            return folder;
        }
    }
    throw std::runtime_error("Could not create a temporary browser profile in " + path_text(base) +
                             ".");
}

// The browser's helper processes may still hold files for a moment after it exited.
void remove_folder(const fs::path& folder) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::error_code error;
        fs::remove_all(folder, error);
        if (!error && !fs::exists(folder, error)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A killed browser leaves its singleton socket folder behind, outside the profile; the
// profile's link to the socket says where it is. The link is the profile's own content, so
// it is trusted only so far: a real folder of the browser's naming directly in the temporary
// folder, owned by us, holding only the browser's entries. A kept profile may be another
// browser's at the same time, so there its lock must name ours (`browser_pid`), whose links
// then go too.
void remove_singleton_folder(const fs::path& user_data, long browser_pid = 0) {
    std::error_code error;
    if (browser_pid != 0) {
        const std::string lock = path_text(fs::read_symlink(user_data / "SingletonLock", error));
        if (error || !lock.ends_with("-" + std::to_string(browser_pid))) return;
    }
    const fs::path socket = fs::read_symlink(user_data / "SingletonSocket", error);
    if (error || !socket.is_absolute()) return;
    const fs::path folder = socket.parent_path();
    const std::string name = path_text(folder.filename());
    bool named = false;
    for (const char* prefix :
         {"org.chromium.Chromium.", "com.google.Chrome.", "com.microsoft.Edge."}) {
        named = named || name.rfind(prefix, 0) == 0;
    }
    const fs::path temp = fs::temp_directory_path(error);
    if (!named || error || !same_path(folder.parent_path(), temp)) return;
    if (!is_own_real_folder(folder)) return;
    for (const char* entry : {"SingletonSocket", "SingletonCookie", "SingletonLock"}) {
        fs::remove(folder / entry, error);
        if (browser_pid != 0) fs::remove(user_data / entry, error);
    }
    fs::remove(folder, error);
}

// Profiles left by a killed program hold its signed-in cookies. Only real folders of ours
// with our name and a well-formed owners file count, and only once no owner runs; links are
// never followed, neither here nor while deleting.
void remove_abandoned_profiles() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator entry(base, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path folder = entry->path();
        if (path_text(folder.filename()).rfind(PROFILE_PREFIX, 0) != 0 ||
            !is_own_real_folder(folder)) {
            continue;
        }
        const auto owners = read_owners(folder);
        if (owners && std::none_of(owners->begin(), owners->end(), still_running))
            abandoned.push_back(folder);
    }
    for (const auto& folder : abandoned) {
        remove_singleton_folder(folder / "profile");
        fs::remove_all(folder, error);
    }
}

// Helpers of a temporary profile are found by its folder's path in their command line: no
// other program names that folder.
std::string helper_marker(const BrowserCore& browser) {
    return path_text(browser.profile);
}

// The folder named by the first of the variables the system reads that is set; the system's
// own error does not say which folder it looked for.
std::string missing_temporary_folder(const fs::filesystem_error& error) {
    std::string named = "(TMPDIR)";
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const auto value = env_text(variable)) {
            named = *value + " (" + variable + ")";
            break;
        }
    }
    return "The temporary folder " + named + " cannot be used: " + error.code().message() +
           ". Set TMPDIR to a folder that exists, such as /tmp, and start again.";
}

}  // namespace

std::string temporary_folder_problem() {
    std::string folder;
    try {
        folder = path_text(fs::temp_directory_path());
    } catch (const fs::filesystem_error& error) {
        return missing_temporary_folder(error);
    }
    const auto limit = system_files::socket_path_limit();
    if (!limit) return std::string();
    // "/org.chromium.Chromium.XXXXXX/SingletonSocket", the longest of the browsers' names,
    // must fit a socket address (107 characters on Linux, 103 on macOS).
    constexpr std::size_t SOCKET_NAME = 45;
    const std::size_t socket_path = *limit;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.size() + SOCKET_NAME <= socket_path) return std::string();
    return "The temporary folder " + folder + " has too long a path for the browser (" +
           std::to_string(folder.size()) + " characters; at most " +
           std::to_string(socket_path - SOCKET_NAME) +
           "). Set TMPDIR to a shorter folder, such as /tmp, and start again.";
}

namespace {

// A profile the browser may take over: an empty folder, or one a browser or Kestrabel already
// used (the browser's "Local State" or default profile, or the lock Kestrabel keeps there).
// Any other folder is someone's files, which the browser would fill and change.
bool is_browser_profile(const fs::path& folder) {
    std::error_code error;
    if (fs::is_empty(folder, error) && !error) return true;
    for (const fs::path& marker : {fs::path("Local State"), fs::path("Default") / "Preferences",
                                   path_from_text(PROFILE_LOCK_FILE)}) {
        if (fs::is_regular_file(fs::symlink_status(folder / marker, error))) return true;
    }
    return false;
}

}  // namespace

void prepare_persistent_profile(const fs::path& folder) {
    std::error_code error;
    const std::string shown = path_text(folder);
    if (fs::is_symlink(fs::symlink_status(folder, error))) {
        throw std::runtime_error("The browser profile folder " + shown +
                                 " is a link; choose a real folder.");
    }
    if (!fs::exists(fs::symlink_status(folder, error))) {
        fs::create_directories(folder.parent_path(), error);
        // Private from the first moment: it will hold the signed-in session.
        system_files::create_private_folder(folder, error);
        if (error) {
            throw std::runtime_error("Could not create the browser profile folder " + shown + ": " +
                                     error.message() + ".");
        }
    }
    if (!is_own_real_folder(folder)) {
        throw std::runtime_error("The browser profile folder " + shown +
                                 " is not a folder of yours; choose another.");
    }
    if (!is_browser_profile(folder)) {
        throw std::runtime_error("The browser profile folder " + shown +
                                 " holds other files and is no browser profile; choose an empty "
                                 "or new folder for it.");
    }
}

// An unreadable file is left as it is: the browser then starts from its defaults anyway.
void keep_downloads_list_closed(const fs::path& user_data) {
    const fs::path preferences = user_data / "Default" / "Preferences";
    Json values = Json::object();
    std::error_code error;
    if (fs::exists(preferences, error)) {
        try {
            values = read_json_file(preferences);
        } catch (const std::exception&) {
            return;
        }
        if (!values.is_object()) return;
    }
    Json& bubble = values["download_bubble"];
    if (!bubble.is_object()) bubble = Json::object();
    if (bubble.value("partial_view_enabled", true) == false) return;
    bubble["partial_view_enabled"] = false;
    fs::create_directories(preferences.parent_path(), error);
    atomic_replace(preferences, values.dump());
}

std::vector<std::string> browser_arguments(const LaunchOptions& options, const fs::path& profile) {
    std::vector<std::string> args = {
        "--remote-debugging-pipe",
        "--user-data-dir=" + path_text(profile),
        "--no-first-run",
        "--no-default-browser-check",
        "--no-startup-window",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-client-side-phishing-detection",
        "--disable-domain-reliability",
        "--disable-breakpad",
        "--disable-hang-monitor",
        "--disable-prompt-on-repost",
        // Without parallel downloading a file is written from its start on, in one stream,
        // which a download's digest read as it arrives relies on.
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
        "ParallelDownloading",
        "--metrics-recording-only",
        "--password-store=basic",
        "--use-mock-keychain",
        // Pages work at full pace when covered or behind others: the user may look elsewhere.
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
    };
    if (options.headless) {
        args.insert(args.end(), {"--headless", "--hide-scrollbars", "--mute-audio"});
    }
    // The sandbox cannot start as root; a normal user keeps it.
    if (system_files::running_as_superuser()) args.push_back("--no-sandbox");
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    return args;
}

// Every step runs whatever the one before it did: a profile left on disk holds the
// user's signed-in session.
void BrowserCore::shut_down() {
    if (closed) return;
    closed = true;
    for (auto& [id, page] : pages)
        page->closed = true;
    if (!process) {
        if (!profile.empty()) remove_folder(profile);
        return;
    }
    // A kept profile may be another program's browser's too (its launch made ours fail):
    // only our own browser's descendants are ours to end then, never whatever names it.
    const std::string marker = user_data.empty() ? helper_marker(*this) : std::string();
    // Helpers may still write into the profile after the browser itself ended: the profile
    // is deleted once they are gone too.
    std::vector<HelperProcess> helpers;
    try {
        helpers = browser_helpers(process->pid(), marker);
    } catch (const std::exception&) {
        // Those still running are found again below by their profile argument.
    }
    if (!connection->is_closed()) {
        try {
            connection->call("Browser.close", Json::object(), {}, Millis(5000));
        } catch (const std::exception&) {
            // Closing a browser that is already going away: its exit is checked below.
        }
    }
    process->close_input();
    if (!process->wait_exit(Millis(10000))) process->kill();
    // Helpers started while the browser went down are found by their profile argument; the
    // browser's own id was reaped and may name another process by now.
    try {
        if (!marker.empty()) {
            const auto late = browser_helpers(0, marker);
            helpers.insert(helpers.end(), late.begin(), late.end());
        }
    } catch (const std::exception&) {
    }
    end_helpers(helpers, Millis(5000));
    try {
        if (user_data.empty())
            remove_singleton_folder(profile / "profile");
        else
            remove_singleton_folder(user_data, process->pid());
    } catch (const std::exception&) {
        // Only a leftover socket folder; the profile below matters.
    }
    remove_folder(profile);
}

BrowserCore::~BrowserCore() {
    try {
        shut_down();
    } catch (const std::exception&) {
        // A destructor cannot report; the process object still kills the browser.
    }
}

// ---- Driver ----

Driver::~Driver() {
    stop();
}

void Driver::mark_in_use() {
    in_use_ = true;
}

Browser Driver::launch(const LaunchOptions& options) {
    if (!in_use_) mark_in_use();
    std::error_code error;
    if (!fs::is_regular_file(options.executable, error)) {
        throw std::runtime_error("The browser program " + path_text(options.executable) +
                                 " does not exist.");
    }
    try {
        remove_abandoned_profiles();
    } catch (const std::exception&) {
        // Tidying up after an earlier run must not keep this one from starting.
    }
    fs::path user_data;
    if (!options.persistent_profile.empty()) {
        prepare_persistent_profile(options.persistent_profile);
        user_data = resolve_path(options.persistent_profile);
    }
    // Made before the core, whose shutdown expects a browser once it has a profile.
    const fs::path profile = create_profile_folder();
    auto core = std::make_shared<BrowserCore>();
    core->profile = profile;
    core->user_data = user_data;
    const fs::path browser_data = user_data.empty() ? core->profile / "profile" : user_data;
    const auto arguments = browser_arguments(options, browser_data);
    fs::create_directories(core->profile / "downloads", error);
    try {
        keep_downloads_list_closed(browser_data);
    } catch (const std::exception&) {
        // Only the list of downloads shows: the run itself works as well.
    }
    const ProcessLaunch launch{options.executable, arguments};
    try {
        // Both or neither: a process whose connection could not be made ends here, before its
        // profile is removed.
        auto process = std::make_unique<BrowserProcess>(launch);
        auto connection = std::make_shared<Connection>(pipe_transport(*process));
        core->process = std::move(process);
        core->connection = std::move(connection);
        add_owner(profile, running_process(core->process->pid()));
    } catch (const std::exception&) {
        remove_folder(core->profile);
        core->closed = true;
        throw;
    }
    follow_events(*core);
    try {
        const Json version =
            core->connection->call("Browser.getVersion", Json::object(), {}, options.timeout);
        core->version = version.value("product", std::string());
        core->protocol_version = version.value("protocolVersion", std::string());
        core->connection->call("Target.setDiscoverTargets", {{"discover", true}});
        core->connection->call(
            "Target.setAutoAttach",
            {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    } catch (const std::runtime_error& failure) {
        const bool ended = core->connection->is_closed() && core->process->wait_exit(Millis(2000));
        core->shut_down();
        const std::string program = path_text(options.executable);
        if (ended) {
            throw std::runtime_error("The browser " + program +
                                     " exited before answering; it may be damaged or unable to "
                                     "open a window here.");
        }
        throw std::runtime_error("The browser " + program +
                                 " did not start properly: " + failure.what());
    }
    std::erase_if(launched_, [](const auto& weak) { return weak.expired(); });
    launched_.push_back(core);
    return Browser(core);
}

void Driver::stop() {
    for (auto& weak : launched_) {
        if (auto core = weak.lock()) core->shut_down();
    }
    launched_.clear();
    in_use_ = false;
}

// ---- Browser ----

Browser::Browser(std::shared_ptr<BrowserCore> core) : core_(std::move(core)) {}

namespace {

// The context whose cookies live in a kept profile: an off-the-record one would forget the
// sign-in when the browser closes.
std::string default_context_id(Connection& connection) {
    const Json contexts = connection.call("Target.getBrowserContexts", Json::object());
    std::string id = string_member(contexts, "defaultBrowserContextId");
    if (id.empty()) {
        throw std::runtime_error(
            "This browser cannot keep a profile between runs; update it, or run without a kept "
            "profile.");
    }
    return id;
}

}  // namespace

BrowserContext Browser::new_context(const ContextOptions& options) const {
    if (!is_connected()) throw std::runtime_error("The browser was closed.");
    Connection& connection = *core_->connection;
    auto context = std::make_shared<ContextCore>();
    context->persistent = !core_->user_data.empty();
    if (context->persistent) {
        context->id = default_context_id(connection);
    } else {
        const Json created =
            connection.call("Target.createBrowserContext", {{"disposeOnDetach", true}});
        context->id = string_member(created, "browserContextId");
    }
    context->viewport_width = options.viewport_width;
    context->viewport_height = options.viewport_height;
    context->download_folder = core_->profile / "downloads" / context->id;
    fs::create_directories(context->download_folder);
    core_->contexts[context->id] = context;
    // Every context needs a behaviour: without one a headed browser asks the user with a
    // Save dialog. Download events belong to this session, and the last call decides.
    Json behaviour = {{"behavior", options.accept_downloads ? "allowAndName" : "deny"},
                      {"downloadPath", path_text(context->download_folder)},
                      {"eventsEnabled", true}};
    // Without a context the default one is meant.
    if (!context->persistent) behaviour["browserContextId"] = context->id;
    connection.call("Browser.setDownloadBehavior", behaviour);
    return BrowserContext(core_, context);
}

void Browser::close() const {
    core_->shut_down();
}

bool Browser::is_connected() const {
    return !core_->closed && !core_->connection->is_closed();
}

std::string Browser::version() const {
    return core_->version;
}

std::string Browser::protocol_version() const {
    return core_->protocol_version;
}

long Browser::process_id() const {
    return core_->process->pid();
}

std::shared_ptr<const ProcessReference> Browser::process() const {
    return core_->process->reference();
}

fs::path Browser::profile_folder() const {
    return core_->profile;
}

// ---- BrowserContext ----

BrowserContext::BrowserContext(std::shared_ptr<BrowserCore> browser,
                               std::shared_ptr<ContextCore> core)
    : browser_(std::move(browser)), core_(std::move(core)) {}

Page BrowserContext::new_page(Opening opening) const {
    if (browser_->closed || browser_->connection->is_closed())
        throw std::runtime_error("The browser was closed.");
    if (core_->closed) throw std::runtime_error("The browser context was closed.");
    Connection& connection = *browser_->connection;
    // A tab behind another tab of its window gets an animation frame only now and then, even
    // with focus emulation: each page gets a window of its own, which stays drawn.
    Json target_options = {{"url", "about:blank"}, {"newWindow", true}};
    if (opening == Opening::Behind) target_options["background"] = true;
    if (!core_->persistent) target_options["browserContextId"] = core_->id;
    const Json created = connection.call("Target.createTarget", target_options);
    const std::string target = string_member(created, "targetId");
    std::shared_ptr<PageCore> page;
    connection.pump_until(
        [&] {
            auto found = browser_->pages.find(target);
            if (found != browser_->pages.end() && !found->second->session_id.empty())
                page = found->second;
            return page != nullptr;
        },
        Clock::now() + Millis(30000));
    if (!page) throw std::runtime_error("The browser did not open a new page.");
    // Answered only after the session's preparation, which was sent before it.
    connection.call("Runtime.evaluate", {{"expression", "0"}}, page->session_id);
    return Page(browser_, page);
}

std::vector<Page> BrowserContext::pages() const {
    std::vector<Page> open;
    for (const auto& target : browser_->page_order) {
        const auto& page = browser_->pages.at(target);
        if (page->context_id == core_->id && !page->closed && !page->session_id.empty())
            open.push_back(Page(browser_, page));
    }
    return open;
}

void BrowserContext::close() const {
    if (core_->closed) return;
    core_->closed = true;
    // The default context lives as long as the browser.
    if (!core_->persistent && !browser_->closed && !browser_->connection->is_closed()) {
        browser_->connection->call("Target.disposeBrowserContext",
                                   {{"browserContextId", core_->id}});
    }
}

}  // namespace kestrabel
