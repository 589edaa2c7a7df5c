// The store's own way into a Database's connection; not for users of the store.
#pragma once

#include <utility>

#include "queue/store.h"

namespace tarvio::queue {

struct DatabaseAccess {
    static sqlite::Connection& connection(Database& db) { return db.m_connection; }
    static Reserve& reserve(Database& db) { return db.m_reserve; }
    static Database make(sqlite::Connection connection) { return Database(std::move(connection)); }
};

}  // namespace tarvio::queue
