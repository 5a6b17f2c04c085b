#include "automation/browser_runtime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "automation/browser_platform.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

struct Channel {
    const char* id;
    const char* name;
};

// The order in which launch_browser tries them.
const Channel CHANNELS[] = {{"chrome", "Google Chrome"}, {"msedge", "Microsoft Edge"}};

const char* const REDIRECTED =
    "Testing: browser addresses are redirected (KESTRABEL_BROWSER_ARGS or KESTRABEL_BROWSER is "
    "set).";

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

const Channel* find_channel(const std::string& channel) {
    for (const auto& known : CHANNELS) {
        if (channel == known.id) return &known;
    }
    return nullptr;
}

void note(const LogFunction& log, const std::string& line) {
    if (log) log(line);
}

bool addresses_redirected() {
    return env_text("KESTRABEL_BROWSER_ARGS").has_value() ||
           env_text("KESTRABEL_BROWSER").has_value();
}

Browser start(Driver& driver, const fs::path& executable, bool headless,
              const std::vector<std::string>& extra, const fs::path& persistent_profile = {}) {
    if (!driver.in_use()) driver.mark_in_use();
    LaunchOptions options;
    options.executable = executable;
    options.headless = headless;
    options.extra_args = extra;
    options.persistent_profile = persistent_profile;
    return driver.launch(options);
}

}  // namespace

std::vector<BrowserLocation> browser_locations() {
    std::vector<BrowserLocation> locations;
    // Per machine first, then the per-user installation.
    for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
        const auto folder = env_text(variable);
        if (!folder) continue;
        locations.push_back(
            {"chrome", path_from_text(*folder) / "Google/Chrome/Application/chrome.exe"});
        locations.push_back(
            {"msedge", path_from_text(*folder) / "Microsoft/Edge/Application/msedge.exe"});
    }
    for (auto& location : browser_platform::fixed_locations())
        locations.push_back(std::move(location));
    return locations;
}

std::vector<fs::path> installed_browsers() {
    std::vector<fs::path> found;
    for (const auto& location : browser_locations()) {
        // The two program-files variables name the same folder on some systems.
        if (is_file(location.path) &&
            std::find(found.begin(), found.end(), location.path) == found.end()) {
            found.push_back(location.path);
        }
    }
    return found;
}

std::optional<fs::path> channel_executable(const std::string& channel) {
    for (const auto& location : browser_locations()) {
        if (location.channel == channel && is_file(location.path)) return location.path;
    }
    return std::nullopt;
}

fs::path browser_executable(const std::string& channel) {
    const Channel* known = find_channel(channel);
    if (!known) {
        throw std::runtime_error("Unknown browser channel \"" + channel + "\".");
    }
    if (auto chosen = env_text("KESTRABEL_BROWSER")) return path_from_text(*chosen);
    if (auto installed = channel_executable(channel)) return *installed;
    std::string looked;
    for (const auto& location : browser_locations()) {
        if (location.channel != channel) continue;
        looked += (looked.empty() ? "" : ", ") + path_text(location.path);
    }
    throw std::runtime_error(std::string(known->name) + " is not installed here (looked for " +
                             looked + ").");
}

namespace {

// The switches that point the browser at the simulated cloud: Adobe's host names mapped to it,
// and its certificate trusted by its pin. Any other could hand the signed-in session to
// another process (a debugging port), expose the user's everyday profile, load code into the
// browser or write its traffic to disk, so none is passed on.
constexpr std::array<std::string_view, 2> ALLOWED_SWITCHES = {
    "host-resolver-rules", "ignore-certificate-errors-spki-list"};

// The name of a switch as the browser reads it, or "" for an argument that is none. The
// browser first trims white space around the argument (ASCII white space, and on Windows
// Unicode white space; both are trimmed here), then takes one dash or two (on Windows also a
// slash), and on Windows lower-cases the name, up to an '='. Further dashes are stripped too:
// "---x" is not a switch the browser knows, and refusing it costs nothing.
std::string switch_name(const std::string& argument) {
    std::u32string points = utf8_decode(argument);
    const auto first = std::find_if_not(points.begin(), points.end(), is_white_space);
    const auto last = std::find_if_not(points.rbegin(), points.rend(), is_white_space).base();
    const std::string trimmed = first < last ? utf8_encode(std::u32string(first, last)) : "";
    const auto start = trimmed.find_first_not_of(browser_platform::switch_leaders());
    if (start == std::string::npos || start == 0) return std::string();
    std::string name = trimmed.substr(start, trimmed.find('=', start) - start);
    if (browser_platform::switch_names_ignore_case()) {
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The browser by the name a person knows it by: a stand-in Chromium is not called Chrome.
std::string opened_line(const char* channel_name, const fs::path& executable, bool headless) {
    std::string lower = path_text(executable.filename());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string name = lower.rfind("chromium", 0) == 0 ? "Chromium" : channel_name;
    if (headless) return "Opened " + name + " without a window in a separate backup session.";
    return "Opened " + name + " in a separate backup session. Keep this browser window open.";
}

}  // namespace

std::vector<std::string> extra_browser_arguments() {
    const auto text = env_text("KESTRABEL_BROWSER_ARGS");
    if (!text) return {};
    const char* const shape = "KESTRABEL_BROWSER_ARGS must be a JSON array of texts.";
    Json parsed;
    try {
        parsed = parse_json(*text);
    } catch (const std::runtime_error&) {
        throw ValidationError(shape);
    }
    if (!parsed.is_array()) throw ValidationError(shape);
    std::vector<std::string> arguments;
    for (const auto& item : parsed) {
        if (!item.is_string()) throw ValidationError(shape);
        const std::string argument = item.get<std::string>();
        // The program would receive the argument only up to the NUL: "--user-data-dir=" with
        // nothing after it, say.
        if (argument.find('\0') != std::string::npos) {
            throw ValidationError("KESTRABEL_BROWSER_ARGS may not contain a NUL character.");
        }
        const std::string name = switch_name(argument);
        if (std::find(ALLOWED_SWITCHES.begin(), ALLOWED_SWITCHES.end(), name) ==
            ALLOWED_SWITCHES.end()) {
            const std::string shown = name.empty() ? "\"" + argument + "\"" : "--" + name;
            throw ValidationError("KESTRABEL_BROWSER_ARGS may not contain " + shown +
                                  ": only --host-resolver-rules and "
                                  "--ignore-certificate-errors-spki-list are allowed.");
        }
        arguments.push_back(argument);
    }
    return arguments;
}

Browser launch_channel(Driver& driver, const std::string& channel, bool headless,
                       const LogFunction& log, const ExecutableResolver& resolve) {
    const auto extra = extra_browser_arguments();
    if (addresses_redirected()) note(log, REDIRECTED);
    return start(driver, resolve(channel), headless, extra);
}

Browser launch_browser(Driver& driver, const LogFunction& log, const ExecutableResolver& resolve,
                       bool headless, const fs::path& persistent_profile) {
    const auto extra = extra_browser_arguments();
    if (addresses_redirected()) note(log, REDIRECTED);
    // Every channel would fail the same way, and installing one would not help.
    if (const std::string problem = temporary_folder_problem(); !problem.empty())
        throw std::runtime_error(problem);
    std::string problems;
    for (const auto& channel : CHANNELS) {
        try {
            const fs::path executable = resolve(channel.id);
            Browser browser = start(driver, executable, headless, extra, persistent_profile);
            note(log, opened_line(channel.name, executable, headless));
            return browser;
        } catch (const std::runtime_error& error) {
            problems += std::string("\n") + channel.name + ": " + error.what();
        }
    }
    throw std::runtime_error(
        "Could not open Google Chrome or Microsoft Edge. Install a supported browser, or check "
        "its installation. Safari and Firefox cannot run this downloader." +
        problems);
}

}  // namespace kestrabel
