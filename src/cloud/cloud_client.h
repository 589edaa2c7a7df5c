// The cloud worker's two requests to the cloud service: the jobs poll and the job
// acknowledgement, each on a connection of its own, trusting only the given roots.
//
//   auto client = build_cloud_client();            // compiled-in origin and roots
//   if (!client) { /* the worker cannot start */ }
//   auto answer = poll_jobs(*client, token);       // any status is an answer
//   if (answer) read_job_list(answer->body);
//   log("Ack response: " + render_debug(send_ack(*client, token, job.id)));
//
// token: nullopt sends no Authorization header; a value (the empty text included)
// sends "Bearer " followed by it exactly. A token with a control byte (other than a
// tab) or byte 127 fails every request before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http.h"

namespace tarvio::cloud {

inline constexpr std::string_view kCloudUserAgent = "TarvioCloudPrint/1.0";
inline constexpr std::string_view kJobsPath = "/device/printer/jobs.php";
inline constexpr std::string_view kAckPath = "/device/printer/ack.php";
inline constexpr std::chrono::seconds kCloudRequestTimeout{20};
// The most of a jobs answer's decoded body that is read: room for hundreds of jobs
// with image payloads. A longer body fails the poll.
inline constexpr std::size_t kMaxJobsBodyBytes = 16 * 1024 * 1024;

struct CloudClient {
    std::string origin;  // "https://host[:port]", no trailing slash
    net::HttpSettings http;
};

// The compiled-in roots, parsed on first use and shared for the life of the process.
const Expected<std::shared_ptr<const net::RootStore>>& embedded_root_store();

// The client for the compiled-in origin and root certificates (common/build_settings.h).
Expected<CloudClient> build_cloud_client();
// The client for another origin ("https://host[:port]") and roots.
Expected<CloudClient> build_cloud_client(std::string_view origin,
                                         std::shared_ptr<const net::RootStore> roots);

struct JobsAnswer {
    std::uint16_t status = 0;
    std::string body;  // decoded; empty when reading it failed (the status still stands)
};

// GET <origin>/device/printer/jobs.php. A body past kMaxJobsBodyBytes (decoded) is a
// TooLarge failure; a redirect that leaves https is a Redirect failure.
Expected<JobsAnswer, net::TransportError> poll_jobs(const CloudClient& client,
                                                    const std::optional<std::string>& token);

// An answer (URL, status, headers; the body is not read) or a transport failure.
using AckOutcome = Expected<net::HttpResponse, net::TransportError>;

// POST <origin>/device/printer/ack.php with the body "id=<decimal id>".
AckOutcome send_ack(const CloudClient& client, const std::optional<std::string>& token,
                    std::uint64_t id);

// The outcome for a log line: the answer's URL, status and headers, or the failure's
// kind, URL and cause.
std::string render_debug(const AckOutcome& outcome);

}  // namespace tarvio::cloud
