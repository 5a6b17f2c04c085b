// Stands in for the browser in the Windows process tests. It speaks as the browser does,
// NUL-ended messages read from descriptor 3 and written to descriptor 4, which the C runtime
// rebuilds from the handle block its parent passed. First it tells what it was given:
//   "arguments N", then each argument as a message of its own;
//   with --handle=H:NAME, "inherited" when H is an open file whose path ends in NAME here,
//   "not inherited" otherwise.
// Then it echoes every message until its input ends, and exits with 0; with --ignore-input it
// waits to be killed instead, and with --exit=N it exits with N at once after the above.
// With --handle-exit it sends nothing (it has no pipe then) and exits with 10 when the handle
// of --handle= is inherited, 11 when not.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

bool send(const std::string& message) {
    const std::string data = message + '\0';
    size_t done = 0;
    while (done < data.size()) {
        const int wrote = _write(4, data.data() + done, static_cast<unsigned>(data.size() - done));
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// "H:NAME": whether handle value H is open here on a file whose path ends in NAME.
bool holds_file(const std::string& handle_and_name) {
    const size_t colon = handle_and_name.find(':');
    if (colon == std::string::npos) return false;
    const auto value = static_cast<uintptr_t>(
        std::strtoull(handle_and_name.substr(0, colon).c_str(), nullptr, 10));
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) return false;
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, 0);
    if (length == 0 || length >= MAX_PATH * 4) return false;
    const std::string name = handle_and_name.substr(colon + 1);
    const std::string held = utf8(path);
    return held.size() >= name.size() &&
           held.compare(held.size() - name.size(), name.size(), name) == 0;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8(words[i]));
    LocalFree(words);

    bool quiet = false;
    for (const std::string& argument : arguments)
        quiet = quiet || argument == "--handle-exit";
    if (quiet) {
        for (const std::string& argument : arguments) {
            if (argument.rfind("--handle=", 0) == 0)
                return holds_file(argument.substr(9)) ? 10 : 11;
        }
        return 12;
    }

    send("arguments " + std::to_string(arguments.size()));
    bool ignore_input = false;
    int exit_code = -1;
    for (const std::string& argument : arguments) {
        send(argument);
    }
    for (const std::string& argument : arguments) {
        if (argument.rfind("--handle=", 0) == 0) {
            send(holds_file(argument.substr(9)) ? "inherited" : "not inherited");
        }
        if (argument == "--ignore-input") ignore_input = true;
        if (argument.rfind("--exit=", 0) == 0) exit_code = std::atoi(argument.c_str() + 7);
    }
    if (exit_code >= 0) return exit_code;

    std::string pending;
    char chunk[4096];
    for (;;) {
        const int got = _read(3, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
            send(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (ignore_input) Sleep(INFINITE);
    return 0;
}
