#include "driver/download.h"

#include <stdexcept>
#include <system_error>

#include "common/paths.h"
#include "driver/page.h"
#include "driver/targets.h"

namespace kestrabel {
namespace fs = std::filesystem;

std::string plain_file_name(const std::string& suggested) {
    // The name comes from a server or a page: keep only its last component, so that it can
    // never point into another folder.
    std::string name = suggested;
    const auto separator = name.find_last_of("/\\");
    if (separator != std::string::npos) name.erase(0, separator + 1);
    std::string clean;
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
    }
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

void Download::wait_for_end() const {
    browser_->connection->pump_until([&] { return core_->state != "inProgress"; },
                                     Clock::time_point::max());
    if (core_->state == "inProgress") {
        throw std::runtime_error("The browser was closed before the download of " +
                                 suggested_filename() + " ended.");
    }
}

void Download::save_as(const fs::path& path) const {
    wait_for_end();
    if (core_->state != "completed") return;
    if (core_->removed) {
        throw std::runtime_error("The downloaded file " + suggested_filename() +
                                 " was already deleted.");
    }
    std::error_code error;
    fs::copy_file(core_->file, path, fs::copy_options::overwrite_existing, error);
    if (error) {
        throw std::runtime_error("Could not save the download to " + path_text(path) + ": " +
                                 error.message());
    }
}

std::string Download::failure() const {
    wait_for_end();
    return core_->state == "completed" ? std::string() : core_->state;
}

void Download::remove() const {
    std::error_code error;
    fs::remove(core_->file, error);
    if (error) {
        throw std::runtime_error("Could not delete the browser's copy of " + suggested_filename() +
                                 ": " + error.message());
    }
    core_->removed = true;
}

Download Page::expect_download(const std::function<void()>& action,
                               std::chrono::milliseconds timeout) const {
    ensure_page_usable(*browser_, *core_);
    auto context = browser_->contexts.find(core_->context_id);
    if (context == browser_->contexts.end()) {
        throw std::runtime_error("This page does not belong to a context that takes downloads.");
    }
    ContextCore& owner = *context->second;
    const std::size_t known = owner.downloads.size();
    const int error_pages = core_->error_pages;
    struct Expecting {
        ContextCore& context;
        explicit Expecting(ContextCore& c) : context(c) { ++context.expecting; }
        ~Expecting() { --context.expecting; }
    } expecting(owner);

    const auto deadline = Clock::now() + timeout;
    action();
    browser_->connection->pump_until(
        [&] {
            return owner.downloads.size() > known || core_->error_pages != error_pages ||
                   core_->closed;
        },
        deadline);
    if (owner.downloads.size() > known) return Download(browser_, owner.downloads[known]);
    if (core_->error_pages != error_pages) {
        // The server refused the file; the browser shows its error page instead.
        std::string reason;
        const auto until = Clock::now() + Millis(3000);
        // The error page draws its text a moment after it is shown.
        while (reason.empty() && Clock::now() < until && !core_->closed) {
            ScriptResult text =
                run_page_script(*browser_, *core_,
                                "(() => { const code = document.querySelector('.error-code');"
                                " return code ? code.textContent.trim() : ''; })()",
                                Millis(3000));
            if (text.ok() && text.value.is_string()) reason = text.value.get<std::string>();
            if (reason.empty()) pause_until(*browser_, Millis(50), until);
        }
        throw std::runtime_error("The download did not start: the browser could not load " +
                                 core_->error_url +
                                 (reason.empty() ? std::string() : " (" + reason + ")") + ".");
    }
    ensure_page_usable(*browser_, *core_);
    throw std::runtime_error("Timeout " + std::to_string(timeout.count()) +
                             " ms exceeded while waiting for a download to start.");
}

}  // namespace kestrabel
