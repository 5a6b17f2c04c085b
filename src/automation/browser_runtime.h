#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "driver/browser.h"

// Opening the user's installed Google Chrome or Microsoft Edge for a backup session.
//
// For tests and the demonstration only, two environment variables let the browser reach a
// stand-in for Adobe's hosts; nothing else in the program changes with them:
//   KESTRABEL_BROWSER_ARGS  a JSON array of extra browser arguments, for instance
//                           ["--host-resolver-rules=MAP assets.adobe.com 127.0.0.1:8443",
//                            "--ignore-certificate-errors-spki-list=<pin>"];
//   KESTRABEL_BROWSER       the browser program to start instead of the channel's.
// When either is set, every launch logs one line saying that addresses are redirected.

namespace kestrabel {

// Where a channel's browser may be installed. The one list behind both the start-up check
// and the launch: the folders of PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA, each with
// Chrome's and then Edge's relative path, followed by this platform's fixed places.
struct BrowserLocation {
    std::string channel;
    std::filesystem::path path;
};
std::vector<BrowserLocation> browser_locations();

// Whether Microsoft Edge is part of the system (Windows), so that asking for it never falls
// back to another browser; elsewhere Chrome or Chromium opens in its place when it is missing.
bool edge_comes_with_the_system();

// The installed browsers of every channel in the order above, each path once.
std::vector<std::filesystem::path> installed_browsers();

// The installed program of a channel ("chrome" or "msedge") on this platform, or nothing.
std::optional<std::filesystem::path> channel_executable(const std::string& channel);

// The program a launch of the channel starts: KESTRABEL_BROWSER when set, otherwise the
// channel's installed browser. Throws std::runtime_error saying where it looked.
std::filesystem::path browser_executable(const std::string& channel);

// The arguments of KESTRABEL_BROWSER_ARGS (none when unset). Throws ValidationError, naming
// the argument, when it is not a JSON array of texts or an argument is anything but
// --host-resolver-rules or --ignore-certificate-errors-spki-list.
std::vector<std::string> extra_browser_arguments();

using ExecutableResolver = std::function<std::filesystem::path(const std::string& channel)>;

// Launches the browser of one channel, headless or with a visible window.
Browser launch_channel(Driver& driver, const std::string& channel, bool headless,
                       const LogFunction& log,
                       const ExecutableResolver& resolve = browser_executable);

// Tries "chrome", then "msedge", each with a visible window unless headless is asked for;
// logs which one opened. Fails with a sentence and one line per channel saying why it did
// not start. With a persistent profile folder the browser keeps its sign-in there between
// runs; otherwise its profile is temporary.
Browser launch_browser(Driver& driver, const LogFunction& log,
                       const ExecutableResolver& resolve = browser_executable,
                       bool headless = false, const std::filesystem::path& persistent_profile = {});

}  // namespace kestrabel
