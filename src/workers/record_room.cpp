/*
 * Wraps one store write so that a full disk does not lose it. Before the write it rebuilds the
 * reserve if the disk has room again. After an out-of-space failure it frees room and writes once
 * more.
 */
#include "workers/record_room.h"

#include "common/log.h"

namespace tarvio::workers {

Expected<void> write_record(queue::Database& conn, std::string_view what,
                            const std::function<Expected<void>()>& write) {
    if (!queue::has_reserve(conn) && queue::restore_reserve(conn)) {
        log::info(log::kAppTarget,
                  "The disk has room again: {} KiB are kept in reserve for the "
                  "job records",
                  queue::kReserveBytes / 1024);
    }
    auto written = write();
    if (written || !queue::is_out_of_space(written.error())) {
        return written;
    }
    // Whether or not the reserve was released, the second attempt's result is returned as it is,
    // success or failure.
    const bool released = queue::make_room(conn);
    log::warn(log::kAppTarget, "The disk is full: the {} is written again {}", what,
              released ? "in the room kept in reserve" : "after a checkpoint (no reserve left)");
    return write();
}

}  // namespace tarvio::workers
