// Stand-in for the job store's open_database until src/queue lands: opens (or
// creates) agent.db the way the store does, so that start-up fails on the same
// files. Replace with queue/store.h's open_database.
#pragma once

#include <filesystem>
#include <memory>

#include "common/error.h"

struct sqlite3;

namespace tarvio::shell {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

Expected<Database> open_database(const std::filesystem::path& path);

}  // namespace tarvio::shell
