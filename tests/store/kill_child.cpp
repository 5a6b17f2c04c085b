// Installs files into a destination without end, for the kill test to interrupt.
// Arguments: destination, round, and where to die: "random" (the test kills it at a random
// moment), or "before-commit" / "after-commit" with a number N: the process kills itself in
// its Nth install, just before or just after the manifest's journal is deleted, which is the
// moment a record becomes committed. Writes one line to standard output after the first
// install.
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/uuid.h"
#include "store/storage.h"

namespace {

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;
std::string_view die_at;
long dying_install = -2;  // never an install
long current_install = -1;

void die() {
    std::raise(SIGKILL);
}

// The default file system of SQLite, but deleting the journal of the chosen install (the
// commit of its record, in rollback-journal mode) ends the process on one side of it.
int delete_and_maybe_die(sqlite3_vfs*, const char* name, int sync_folder) {
    const bool commit =
        std::string_view(name).ends_with("-journal") && current_install == dying_install;
    if (commit && die_at == "before-commit") die();
    const int rc = real_vfs->xDelete(real_vfs, name, sync_folder);
    if (commit && die_at == "after-commit") die();
    return rc;
}

void install_shim() {
    real_vfs = sqlite3_vfs_find(nullptr);
    shim_vfs = *real_vfs;
    shim_vfs.zName = "kill-shim";
    shim_vfs.xDelete = delete_and_maybe_die;
    sqlite3_vfs_register(&shim_vfs, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    die_at = argv[3];
    if (argc == 5) dying_install = std::stol(argv[4]);
    install_shim();
    kestrabel::BackupStore store(argv[1]);
    const std::string round = argv[2];
    const auto staging = store.state / "staging";
    std::filesystem::create_directories(staging);
    std::mt19937 random(std::random_device{}());
    for (long i = 0;; ++i) {
        const std::string asset = "asset-" + round + "-" + std::to_string(i);
        // Sizes vary so that a random kill lands in copying, syncing and committing alike.
        std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + asset + "\n";
        bytes.append(random() % (256 * 1024), static_cast<char>('a' + i % 26));
        const auto temporary = staging / (kestrabel::random_hex32() + "-f.png");
        kestrabel::write_text_file(temporary, bytes);
        store.note_failure("acct", asset, "f.png", "earlier attempt");
        current_install = i;
        store.install(temporary, {"k", "sub"}, "f.png", "acct", asset);
        current_install = -1;
        if (i == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
