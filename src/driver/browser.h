#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/page.h"

// Launching a Chromium-family browser with a temporary profile of its own, and the
// browser contexts (separate cookie jars and download folders) in which pages open.

namespace kestrabel {

struct ProcessReference;

// This driver's own version, raised when what it asks of the browser changes.
inline constexpr const char* DRIVER_VERSION = "1.0";

struct BrowserCore;
struct ContextCore;

struct LaunchOptions {
    std::filesystem::path executable;
    bool headless = false;
    std::vector<std::string> extra_args;
    std::chrono::milliseconds timeout{30000};  // until the browser answers
    // A profile kept between runs (a signed-in session survives); empty for a temporary one.
    // Created private to the user when missing, refused when it is a link or someone
    // else's, and never deleted.
    std::filesystem::path persistent_profile;
};

struct ContextOptions {
    int viewport_width = 1400;
    int viewport_height = 900;
    bool accept_downloads = true;
};

// In a browser with a persistent profile, the context is the browser's default one, whose
// cookies are kept in that profile; otherwise a fresh off-the-record context.
// Where a new page's window opens: in front, taking the focus as a window the person opened
// would, or behind, leaving the focus where it is.
enum class Opening { InFront, Behind };

class BrowserContext {
public:
    // Opens the page in a window of its own, so that it keeps drawing at full pace while
    // another page is in front.
    Page new_page(Opening opening = Opening::InFront) const;
    // Open pages of this context, including ones the site or the user opened.
    std::vector<Page> pages() const;
    void close() const;

private:
    friend class Browser;
    BrowserContext(std::shared_ptr<BrowserCore> browser, std::shared_ptr<ContextCore> core);

    std::shared_ptr<BrowserCore> browser_;
    std::shared_ptr<ContextCore> core_;
};

class Browser {
public:
    BrowserContext new_context(const ContextOptions& options = {}) const;
    // Ends the browser and its child processes and deletes its temporary profile. The last
    // handle to a browser does the same when it goes away.
    void close() const;
    bool is_connected() const;
    // As the browser reported them at launch: its product ("Chrome/120.0.6099.224") and the
    // version of its DevTools protocol ("1.3").
    std::string version() const;
    std::string protocol_version() const;
    long process_id() const;
    // The browser's process, for ending it at once from another thread.
    std::shared_ptr<const ProcessReference> process() const;
    // The temporary folder of this launch (removed on close), which holds the profile
    // itself unless a persistent one was asked for.
    std::filesystem::path profile_folder() const;

private:
    friend class Driver;
    explicit Browser(std::shared_ptr<BrowserCore> core);

    std::shared_ptr<BrowserCore> core_;
};

// Launches browsers and remembers them, so that stop() closes any still open. The driver
// runs inside this program: there is nothing to start, only its use to mark, so that stop()
// knows to close what is left.
class Driver {
public:
    Driver() = default;
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void mark_in_use();
    bool in_use() const { return in_use_; }
    // Fails with a sentence naming the problem when the browser cannot be started or does
    // not answer within options.timeout. First removes the temporary profiles that programs
    // which were killed left behind (those whose program and browser no longer run).
    Browser launch(const LaunchOptions& options);
    void stop();

private:
    bool in_use_ = false;
    std::vector<std::weak_ptr<BrowserCore>> launched_;
};

// Makes sure a persistent profile folder can be used: creates it (0700) when missing; fails
// with a sentence when it is a link, not a folder, not owned by this user, or a folder of
// other files rather than an empty one or a browser profile.
void prepare_persistent_profile(const std::filesystem::path& folder);

// Why the browser could not start from the temporary folder, or empty: a folder that is
// missing or no folder, named as the system looked for it (TMPDIR). Where the browser
// keeps its control socket in that folder (Linux and macOS), a long path is refused by the
// system and the browser ends at once.
std::string temporary_folder_problem();

// Keeps the browser's list of downloads from opening over the page after every file, in the
// preferences of the profile at user_data; every other preference stays as it is, and a file
// that cannot be read is left alone.
void keep_downloads_list_closed(const std::filesystem::path& user_data);

// The arguments a launch passes to the browser besides extra_args.
std::vector<std::string> browser_arguments(const LaunchOptions& options,
                                           const std::filesystem::path& profile);

}  // namespace kestrabel
