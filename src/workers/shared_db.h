// The one job-store connection of the process, behind the fair lock that every
// user of the store holds for the whole of each store step. Waiters get the lock
// in the order they asked, so a worker that locks round after round cannot starve
// a command.
//
//   DbHandle db = make_shared_db(std::move(connection));
//   auto value = db->with_lock([](queue::Database& conn) { return get_setting(conn, "paired"); });
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/task.h"
#include "queue/store.h"

namespace tarvio::workers {

class SharedDb {
public:
    explicit SharedDb(queue::Database db) : m_db(std::move(db)) {}
    SharedDb(const SharedDb&) = delete;
    SharedDb& operator=(const SharedDb&) = delete;

    // Runs fn(connection) with the lock held and gives its result.
    template <typename F>
    decltype(auto) with_lock(F&& fn) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(m_db);
    }

    // How many store users wait for the lock now.
    std::size_t waiting() { return m_mutex.waiting(); }

private:
    FairMutex m_mutex;
    queue::Database m_db;  // guarded by m_mutex
};

using DbHandle = std::shared_ptr<SharedDb>;

inline DbHandle make_shared_db(queue::Database db) {
    return std::make_shared<SharedDb>(std::move(db));
}

}  // namespace tarvio::workers
