// The cloud worker: polls the cloud service's jobs endpoint in rounds, prints each
// new job on its network printer or spooler queue, hands failed jobs to the dead
// letter queue, remembers and acknowledges every handled job, and unpairs the
// device when the service answers 401.
//
//   CloudWorkerEnv env{clock, spooler, events, origin, roots, uniform_random()};
//   auto unstored = std::make_shared<UnstoredAck>();   // kept across the worker's tasks
//   runtime.spawn([=] { cloud_worker(env, db, stop, flags, token, *unstored); },
//                 "cloud-worker");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cloud/cloud_client.h"
#include "common/clock.h"
#include "common/events.h"
#include "common/random.h"
#include "printing/spooler.h"
#include "queue/shared_db.h"
#include "workers/worker_flags.h"

namespace tarvio::workers {

// What the cloud worker uses besides the store and its flags. The referenced
// objects must outlive every task that uses them (in the product they live as
// long as the process).
struct CloudWorkerEnv {
    Clock& clock;                                 // every pause, printer output's included
    printing::Spooler& spooler;                   // for jobs without a network address
    EventSink& events;                            // "auth-error" goes to the page through it
    std::string origin;                           // the cloud service, "https://host[:port]"
    std::shared_ptr<const net::RootStore> roots;  // the only roots its certificate may chain to
    RandomSource random;                          // the back-off's random parts
};

// The id of the last job that the cloud worker handled but could not store as
// `last_ack_job_id` (a full disk, a read-only file). Rounds count it as acknowledged,
// so a service that lists the job again does not get it printed again, and store it
// again until the write succeeds. Outlives a task, so that the worker's next task
// (after a stop and a start) knows it too; one task at a time uses it (see Turn).
// `handled` holds jobs that printed (or went to the dead letter queue) behind a job
// whose failure could not be put into the dead letter queue: their ids cannot be
// stored while that job waits below them, and are not printed again meanwhile.
struct UnstoredAck {
    std::optional<std::uint64_t> id;
    std::set<std::uint64_t> handled;
};

inline constexpr std::uint64_t kFirstPollInterval = 2;
inline constexpr std::uint64_t kHandledListPollInterval = 5;
inline constexpr std::uint64_t kMaxPollInterval = 60;
// Once a failure's pause reaches the cap it is drawn from kCappedPollFloor to
// kMaxPollInterval, so that devices that failed together do not poll together.
inline constexpr std::uint64_t kCappedPollFloor = 45;

// Runs rounds until `stop` is seen at the top of a round or the service answers
// 401. `flags` is the worker's running flag, cleared by the task itself on 401.
void cloud_worker(const CloudWorkerEnv& env, queue::DbHandle db, StopFlag stop,
                  std::shared_ptr<WorkerFlags> flags, std::optional<std::string> token,
                  UnstoredAck& unstored);

// `last_ack_job_id` as a number: optional '+', then one or more ASCII digits within
// 64 bits; anything else, and no value, count as 0.
std::uint64_t parse_last_ack(const std::optional<std::string>& value);

// The token's first 8 bytes, shortened to whole UTF-8 characters.
std::string_view token_prefix(std::string_view token);

// "404 Not Found"; "<unknown status code>" after the code when it has no phrase.
std::string status_text(std::uint16_t status);

// The back-off: what a round's outcome makes of the pause `interval` (seconds).
enum class RoundOutcome { TransportFailure, BadBody, BadStatus, HandledList };
std::uint64_t next_poll_interval(std::uint64_t interval, RoundOutcome outcome,
                                 const RandomSource& random);

}  // namespace tarvio::workers
