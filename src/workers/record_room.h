// Writing the records that keep a printed job from printing twice on a disk that
// has filled up: the store's reserve (queue::make_room) pays for them.
//
//   auto added = write_record(conn, "dead-letter row",
//                             [&] { return queue::add_to_dlq(conn, ...); });
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "queue/store.h"

namespace tarvio::workers {

// Runs `write` with the store's lock held by the caller. When it fails for lack
// of space, makes room and runs it once more. Before, makes the reserve again when
// the disk has room once more. `what` names the record in the log lines.
Expected<void> write_record(queue::Database& conn, std::string_view what,
                            const std::function<Expected<void>()>& write);

}  // namespace tarvio::workers
