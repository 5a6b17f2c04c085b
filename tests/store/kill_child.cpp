// Installs files into a destination without end, for the kill test to interrupt at random.
// Arguments: destination, round. Writes one line to standard output after the first install.
#include <cstdio>
#include <random>
#include <string>

#include "common/atomic_file.h"
#include "common/uuid.h"
#include "store/storage.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    kestrabel::BackupStore store(argv[1]);
    const std::string round = argv[2];
    const auto staging = store.state / "staging";
    std::filesystem::create_directories(staging);
    std::mt19937 random(std::random_device{}());
    for (long i = 0;; ++i) {
        const std::string asset = "asset-" + round + "-" + std::to_string(i);
        // Sizes vary so that the kill lands in copying, syncing and committing alike.
        std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + asset + "\n";
        bytes.append(random() % (256 * 1024), static_cast<char>('a' + i % 26));
        const auto temporary = staging / (kestrabel::random_hex32() + "-f.png");
        kestrabel::write_text_file(temporary, bytes);
        store.note_failure("acct", asset, "f.png", "earlier attempt");
        store.install(temporary, {"k", "sub"}, "f.png", "acct", asset, "acct");
        if (i == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
