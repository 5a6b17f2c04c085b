/*
 * Swaps whole files in through a temporary sibling, and adds plain write, append and read plus
 * owner-only folders. Both atomic replacements keep one order: write the sibling durably, rename
 * it over the target, then sync the parent folder; a failure up to the rename removes the sibling.
 * The sibling's name depends on the target alone, so two replacements of one target must not
 * overlap.
 */
#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "common/paths.h"

#include "common/system_files.h"

namespace kestrabel {

bool is_disk_full(const std::error_code& error) {
    if (system_files::system_disk_full(error)) return true;
    // EDQUOT is compared by raw value, so the category must match too: the same number in another
    // category can mean something else.
    return error == std::errc::no_space_on_device
#ifdef EDQUOT
           || (error.category() == std::generic_category() && error.value() == EDQUOT)
#endif
        ;
}

bool no_room_for(const std::filesystem::path& folder, std::uintmax_t bytes) {
    std::error_code error;
    const std::filesystem::space_info room = std::filesystem::space(folder, error);
    // A failed query answers false: unknown room is not reported as a full disk.
    return !error && room.available < bytes;
}

void fail_errno(const std::string& what, const std::filesystem::path& path, int error) {
    const std::string text = what + " " + path_text(path) + ": " + std::strerror(error);
    // The generic category matters here, since is_disk_full matches the quota error only in it.
    if (is_disk_full(std::error_code(error, std::generic_category()))) throw DiskFull(text);
    throw FileSystemError(text);
}

namespace {

using Pieces = std::span<const std::string_view>;
using system_files::rename_over;
using system_files::write_durably;

// The old target is intact; only our own temporary file goes.
void remove_temp(const std::filesystem::path& tmp) {
    // The error_code overload keeps a failed removal from throwing inside the callers' catch
    // blocks and hiding the error they rethrow.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    // += adds no separator, so "a/x.json" gives "a/x.json.tmp" in the same folder, where a rename
    // stays on one file system.
    tmp += ".tmp";
    return tmp;
}

std::filesystem::path open_state_folder(const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination);
    const std::filesystem::path state = destination / path_from_text(STATE_FOLDER);
    std::error_code error;
    if (system_files::create_private_folder(state, error)) return state;
    if (error) throw std::filesystem::filesystem_error("cannot create directory", state, error);
    // Neither created nor failed means the name was already taken, perhaps by a plain file.
    if (!std::filesystem::is_directory(state)) {
        throw std::filesystem::filesystem_error("cannot create directory", state,
                                                std::make_error_code(std::errc::file_exists));
    }
    system_files::narrow_folder_to_owner(state);
    return state;
}

void create_private_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // symlink_status does not follow links, so a dangling link counts as present and is left to
    // the directory check at the end.
    for (std::filesystem::path at = folder;
         !at.empty() && !std::filesystem::exists(std::filesystem::symlink_status(at));
         at = at.parent_path()) {
        missing.push_back(at);
        // A root is its own parent; without this stop a missing root would loop forever.
        if (at == at.parent_path()) break;
    }
    // The list runs deepest first: with only a present, a/b/c collects c then b, so walking it
    // backwards makes b before c.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        std::error_code error;
        system_files::create_private_folder(*at, error);
        if (error) throw std::filesystem::filesystem_error("cannot create directory", *at, error);
    }
    if (!std::filesystem::is_directory(folder)) {
        throw std::filesystem::filesystem_error("cannot create directory", folder,
                                                std::make_error_code(std::errc::file_exists));
    }
}

void atomic_replace(const std::filesystem::path& target, std::string_view text) {
    atomic_replace(target, Pieces(&text, 1));
}

void atomic_replace(const std::filesystem::path& target, Pieces pieces) {
    const std::filesystem::path tmp = temp_sibling(target);
    try {
        write_durably(tmp, pieces, true);
        rename_over(tmp, target);
    } catch (...) {
        remove_temp(tmp);
        throw;
    }
    // Outside the try because the sibling is gone by now; if this throws, the target already holds
    // the new text.
    sync_folder(target.parent_path());
}

bool atomic_replace_if(const std::filesystem::path& target, Pieces pieces,
                       const std::function<bool()>& check) {
    const std::filesystem::path tmp = temp_sibling(target);
    // The lambda borrows tmp and pieces by reference, so every way out below first waits for the
    // writer.
    std::future<void> written =
        std::async(std::launch::async, [&] { write_durably(tmp, pieces, true); });
    bool confirmed = false;
    try {
        confirmed = check();
    } catch (...) {
        // Removing before the writer ends could let it leave the file behind; wait, unlike get,
        // also lets the check's exception win over a write error.
        written.wait();
        remove_temp(tmp);
        throw;
    }
    try {
        // Rethrows a failed write, even when check returned false.
        written.get();
        if (confirmed) rename_over(tmp, target);
    } catch (...) {
        remove_temp(tmp);
        throw;
    }
    if (!confirmed) {
        remove_temp(tmp);
        return false;
    }
    sync_folder(target.parent_path());
    return true;
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    // No sibling here: a failure partway can leave path incomplete.
    write_durably(path, Pieces(&text, 1), false);
}

void append_text_file(const std::filesystem::path& path, std::string_view text) {
    WrittenFile file = open_for_writing(path, WriteFrom::End);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // Saved at once, before fclose can overwrite errno.
    const int write_error = written ? 0 : errno;
    // Buffered bytes may fail only at closing, so the result counts; release keeps FileCloser from
    // closing twice.
    const bool closed = std::fclose(file.release()) == 0;
    const int close_error = closed ? 0 : errno;
    if (!written || !closed) {
        fail_errno("Could not append to", path,
                   write_error != 0   ? write_error
                   : close_error != 0 ? close_error
                                      : EIO);
    }
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream need not set errno, hence the fallback.
    if (!in) fail_errno("Could not read", path, errno ? errno : ENOENT);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) fail_errno("Could not read", path, EIO);
    return std::move(buffer).str();
}

}  // namespace kestrabel
