// The one job-store connection of the process, behind the fair lock that every
// user of the store holds for the whole of each store step. Waiters get the lock
// in the order they asked, so a worker that locks round after round cannot starve
// a command. Beside it, the process's quiet point (quiet_point.h): every worker
// reaches the store through this handle, and what the point guards is the gap
// between a print and its record in this store.
//
//   DbHandle db = make_shared_db(std::move(connection));
//   auto value = db->with_lock([](queue::Database& conn) { return get_setting(conn, "paired"); });
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/task.h"
#include "queue/quiet_point.h"
#include "queue/store.h"

namespace tarvio::queue {

class SharedDb {
public:
    explicit SharedDb(queue::Database db,
                      std::shared_ptr<QuietPoint> quiet = std::make_shared<QuietPoint>())
        : m_db(std::move(db)), m_quiet(std::move(quiet)) {}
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

    QuietPoint& quiet() { return *m_quiet; }

private:
    FairMutex m_mutex;
    queue::Database m_db;  // guarded by m_mutex
    std::shared_ptr<QuietPoint> m_quiet;
};

using DbHandle = std::shared_ptr<SharedDb>;

inline DbHandle make_shared_db(queue::Database db,
                               std::shared_ptr<QuietPoint> quiet = std::make_shared<QuietPoint>()) {
    return std::make_shared<SharedDb>(std::move(db), std::move(quiet));
}

}  // namespace tarvio::queue
