// The cloud worker's rounds. The store's lock is taken for single store steps
// only (the read of the last acknowledged id with the write of one that could not
// be stored before, a dead-letter insert, the write of an id, the two writes of an
// unpairing), never across a request, a print or a pause.
#include "workers/cloud_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/job.h"
#include "common/log.h"
#include "common/utf8.h"
#include "net/http_status.h"
#include "printing/print_target.h"
#include "workers/dest_columns.h"
#include "workers/record_room.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using log::kAppTarget;

std::uint64_t capped_double(std::uint64_t interval, std::uint64_t extra) {
    return std::min<std::uint64_t>(2 * interval + extra, kMaxPollInterval);
}

// An answer's body as it goes into a log line: cut before it is turned into text,
// so that a huge body is never copied.
std::string body_excerpt(std::string_view body) {
    return utf8::lossy(log::excerpt(body));
}

enum class JobResult { Handled, Held };

// Puts a job whose print failed into the dead letter queue. False when the insert
// failed: the job is then in no queue.
bool add_failed_job(queue::SharedDb& db, const cloud::Job& job, std::uint32_t copies,
                    const printing::PrintTarget& target, const std::string& failure) {
    const DestColumns columns = dest_columns(target);
    return db.with_lock([&](queue::Database& conn) {
        auto added = write_record(conn, "dead-letter row", [&] {
            return queue::add_to_dlq(conn, job.id, job.base64, copies, columns.type, columns.host,
                                     columns.port, columns.queue, failure);
        });
        if (!added) {
            log::error(kAppTarget, "Failed to add job {} to DLQ: {}", job.id,
                       added.error().display());
            return false;
        }
        log::info(kAppTarget, "Job {} added to dead letter queue for retry", job.id);
        return true;
    });
}

// Stores `id` as `last_ack_job_id`, or keeps it in `unstored` when the store refuses.
// Only the first failure of a run is logged, and the success that ends the run.
void record_last_ack(queue::Database& conn, std::uint64_t id, UnstoredAck& unstored) {
    auto written = write_record(conn, "last_ack_job_id", [&] {
        return queue::set_setting(conn, "last_ack_job_id", std::to_string(id));
    });
    if (written) {
        if (unstored.id && *unstored.id <= id) {
            log::info(kAppTarget, "Stored last_ack_job_id {} after all", id);
            unstored.id.reset();
        }
        unstored.handled.erase(unstored.handled.begin(), unstored.handled.upper_bound(id));
        return;
    }
    if (!unstored.id) {
        log::error(kAppTarget,
                   "Failed to store last_ack_job_id {}: {}; jobs up to it are not printed "
                   "again, and the write is tried again each round",
                   id, written.error().display());
    }
    unstored.id = std::max(unstored.id.value_or(0), id);
}

// The round's last acknowledged id: the stored one, or the one that could not be
// stored when it is newer (then stored again).
std::uint64_t read_last_ack(queue::Database& conn, UnstoredAck& unstored) {
    auto value = queue::get_setting(conn, "last_ack_job_id");
    const std::uint64_t stored = value ? parse_last_ack(*value) : 0;
    if (!unstored.id) {
        return stored;
    }
    const std::uint64_t remembered = *unstored.id;
    if (remembered <= stored) {
        unstored.id.reset();
        return stored;
    }
    record_last_ack(conn, remembered, unstored);
    return remembered;
}

// The store step after a job's print: its id becomes the last acknowledged one,
// unless an earlier job of the round is held. Then storing it would make the held
// job count as acknowledged too; the id is kept in memory until the held job is
// recorded, so that it is not printed again meanwhile.
void record_handled(queue::SharedDb& db, std::uint64_t id, bool behind_held,
                    UnstoredAck& unstored) {
    db.with_lock([&](queue::Database& conn) {
        if (behind_held) {
            unstored.handled.insert(id);
        } else {
            record_last_ack(conn, id, unstored);
        }
    });
}

// One job of the sorted list that lies above the round's last acknowledged id.
// `behind_held`: an earlier job of this round is held.
JobResult handle_job(const CloudWorkerEnv& env, queue::SharedDb& db,
                     const cloud::CloudClient& client, const std::optional<std::string>& token,
                     const cloud::Job& job, bool behind_held, UnstoredAck& unstored) {
    const std::uint32_t copies = job.copies.value_or(0) > 0 ? *job.copies : 1;
    {
        // From the print to its record: the process does not end by itself between.
        const queue::QuietPoint::Work work = db.quiet().begin_work();
        // A job that is in no queue must not be stored or acknowledged, or it would
        // be lost; it is handled again in the next round.
        // A job with a network address prints on that printer, any other through the
        // spooler by its alias.
        const printing::PrintTarget target =
            job.ip ? printing::PrintTarget{printing::Raw9100{*job.ip,
                                                             job.port.value_or(printing::kRawPort)}}
                   : printing::PrintTarget{printing::SpoolerQueue{job.alias}};
        if (const auto* raw = std::get_if<printing::Raw9100>(&target)) {
            log::info(kAppTarget, "Job has IP: {}, port: {}, using network interface",
                      log::excerpt(raw->host), raw->port);
        } else {
            log::info(kAppTarget, "Job has no IP specified, using usb interface");
            log::info(kAppTarget, "Job #{} printing to Windows spooler: {}", job.id,
                      log::excerpt(job.alias));
        }
        const Expected<void> printed =
            printing::print_job(target, job.base64, copies, env.clock, env.spooler);
        if (!printed) {
            const std::string& text = printed.error().outermost();
            if (job.ip) {
                log::error(kAppTarget, "print error: {}", log::excerpt(text));
            } else {
                log::error(kAppTarget, "Windows spooler print error for job {}: {}", job.id,
                           log::excerpt(text));
            }
            // A failed spooler job is retried like a network job (a queue that is
            // missing for a moment, a restarting spooler), under its own type with
            // the printer's name.
            if (!add_failed_job(db, job, copies, target, text)) {
                return JobResult::Held;
            }
        }
        record_handled(db, job.id, behind_held, unstored);
    }
    log::info(kAppTarget, "acting.. {}", job.id);
    log::info(kAppTarget, "Ack response: {}",
              log::excerpt(cloud::render_debug(cloud::send_ack(client, token, job.id))));
    return JobResult::Handled;
}

void unpair(const CloudWorkerEnv& env, queue::SharedDb& db, const StopFlag& stop,
            WorkerFlags& flags) {
    db.with_lock([](queue::Database& conn) {
        (void)queue::set_setting(conn, "device_token", "");
        (void)queue::set_setting(conn, "paired", "false");
    });
    flags.finish(stop);
    env.events.emit("auth-error", "null");
}

}  // namespace

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, net::reason_phrase(status));
}

std::uint64_t parse_last_ack(const std::optional<std::string>& value) {
    if (!value) {
        return 0;
    }
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc{} && end == digits.data() + digits.size() ? number : 0;
}

std::string_view token_prefix(std::string_view token) {
    return token.substr(0, utf8::floor_cut(token, 8));
}

std::uint64_t next_poll_interval(std::uint64_t interval, RoundOutcome outcome,
                                 const RandomSource& random) {
    std::uint64_t next = interval;
    switch (outcome) {
        case RoundOutcome::TransportFailure:
        case RoundOutcome::BadBody:
            next = capped_double(interval, 0);
            break;
        case RoundOutcome::BadStatus:
            next = capped_double(interval, random(interval));
            break;
        case RoundOutcome::HandledList:
            return kHandledListPollInterval;
    }
    // At the cap every device would poll in step after an outage, all at once:
    // the pause is drawn from the top part of the range instead.
    if (next >= kMaxPollInterval) {
        return kCappedPollFloor + random(kMaxPollInterval - kCappedPollFloor);
    }
    return next;
}

void cloud_worker(const CloudWorkerEnv& env, queue::DbHandle db, StopFlag stop,
                  std::shared_ptr<WorkerFlags> flags, std::optional<std::string> token,
                  UnstoredAck& unstored) {
    auto client = cloud::build_cloud_client(env.origin, env.roots);
    if (!client) {
        // Ends without touching the flags: the running flag stays set until the next stop.
        log::report_on_stderr("client: " + client.error().display());
        return;
    }
    std::uint64_t poll_interval = kFirstPollInterval;

    for (;;) {
        if (stop->load()) {
            log::info(kAppTarget, "Cloud worker stopped");
            return;
        }

        const std::uint64_t round_last_ack =
            db->with_lock([&](queue::Database& conn) { return read_last_ack(conn, unstored); });
        log::info(kAppTarget, "Last ack job id: {}", round_last_ack);

        if (token) {
            log::debug(kAppTarget, "Using device token for auth {}…", token_prefix(*token));
        }
        auto answer = cloud::poll_jobs(client.value(), token);
        RoundOutcome outcome = RoundOutcome::HandledList;
        if (!answer) {
            log::error(kAppTarget, "poll error (pretty): {}",
                       log::excerpt(answer.error().display()));
            log::error(kAppTarget, "poll error (debug):  {}", log::excerpt(answer.error().debug()));
            outcome = RoundOutcome::TransportFailure;
        } else if (answer->status >= 200 && answer->status <= 299) {
            auto jobs = cloud::read_job_list(answer->body);
            if (!jobs) {
                log::error(kAppTarget, "bad jobs json: {} | body: {}",
                           log::excerpt(jobs.error().text()), body_excerpt(answer->body));
                outcome = RoundOutcome::BadBody;
            } else {
                std::stable_sort(
                    jobs->begin(), jobs->end(),
                    [](const cloud::Job& a, const cloud::Job& b) { return a.id < b.id; });
                // A held job (in no queue) keeps the last acknowledged id below it, but
                // not the later jobs from their printers.
                bool behind_held = false;
                for (const cloud::Job& job : jobs.value()) {
                    log::info(kAppTarget, "got printing job #{}", job.id);
                    if (job.id <= round_last_ack) {
                        log::info(kAppTarget, "Skipping job {} (already acked, last_ack={})",
                                  job.id, round_last_ack);
                        continue;
                    }
                    if (unstored.handled.contains(job.id)) {
                        log::info(kAppTarget,
                                  "Skipping job {} (handled; its id waits to be stored behind a "
                                  "job that is in no queue yet)",
                                  job.id);
                        if (!behind_held) {
                            db->with_lock([&](queue::Database& conn) {
                                record_last_ack(conn, job.id, unstored);
                            });
                        }
                        continue;
                    }
                    if (handle_job(env, *db, client.value(), token, job, behind_held, unstored) ==
                        JobResult::Held) {
                        behind_held = true;
                    }
                }
            }
        } else if (answer->status == 401) {
            log::error(kAppTarget, "poll http 401 Unauthorized -> {}", body_excerpt(answer->body));
            unpair(env, *db, stop, *flags);
            return;
        } else {
            outcome = RoundOutcome::BadStatus;
            log::error(kAppTarget, "poll http {} -> {}", status_text(answer->status),
                       body_excerpt(answer->body));
        }

        poll_interval = next_poll_interval(poll_interval, outcome, env.random);
        env.clock.sleep_for(std::chrono::seconds(poll_interval));
    }
}

}  // namespace tarvio::workers
