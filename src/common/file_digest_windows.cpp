#include "common/file_digest_system.h"

#include <memory>

#include "common/windows_handle.h"

namespace kestrabel::file_digest_system {

namespace {

// The writer keeps renaming and at last deleting the file: every kind of sharing lets it.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle stays on the volume it was opened on, so the volume's serial number is taken then:
// Wine reports none for a handle whose file has been renamed since.
struct Shared {
    WindowsHandle file;
    DWORD volume = 0;
};

Shared& shared_of(ReadHandle file) {
    return *reinterpret_cast<Shared*>(file);
}

HANDLE handle_of(ReadHandle file) {
    return shared_of(file).file.get();
}

std::optional<FileFacts> facts_by_handle(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return std::nullopt;
    }
    const auto joined = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return FileFacts{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                     joined(info.nFileSizeHigh, info.nFileSizeLow),
                     static_cast<std::int64_t>(joined(info.ftLastWriteTime.dwHighDateTime,
                                                      info.ftLastWriteTime.dwLowDateTime))};
}

HANDLE open_with(const std::filesystem::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

ReadHandle open_shared(const std::filesystem::path& path) {
    WindowsHandle file(open_with(path, GENERIC_READ));
    if (!file) return NO_FILE;
    const auto facts = facts_by_handle(file.get());
    if (!facts) return NO_FILE;
    auto shared =
        std::make_unique<Shared>(Shared{std::move(file), static_cast<DWORD>(facts->device)});
    return reinterpret_cast<ReadHandle>(shared.release());
}

void close_shared(ReadHandle file) {
    delete &shared_of(file);
}

std::optional<FileFacts> facts_of(ReadHandle file) {
    auto facts = facts_by_handle(handle_of(file));
    if (facts) facts->device = shared_of(file).volume;
    return facts;
}

std::optional<FileFacts> facts_at(const std::filesystem::path& path) {
    WindowsHandle file(open_with(path, FILE_READ_ATTRIBUTES));
    if (!file) return std::nullopt;
    return facts_by_handle(file.get());
}

std::int64_t read_at(ReadHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (ReadFile(handle_of(file), buffer, static_cast<DWORD>(size), &read, &at)) return read;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

// A download is no sparse file here: the whole of it counts as written.
std::uint64_t next_gap(ReadHandle, std::uint64_t, std::uint64_t size) {
    return size;
}

void settle(ReadHandle) {}

void start_write_back(ReadHandle, std::uint64_t, std::uint64_t) {}

}  // namespace kestrabel::file_digest_system
