#pragma once
#include "store/storage.h"

namespace kestrabel {

// The store's own connection, for tests that set a manifest up or look into it with SQL.
struct ManifestAccess {
    static sqlite3* of(BackupStore& store) { return store.db; }
};

}  // namespace kestrabel
