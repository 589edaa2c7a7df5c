// The fake cloud service: an HTTPS server on loopback with a test CA made at run
// time, scripted answers per method and path, and a record of every request.
//
//   auto cloud = FakeCloud::start();                 // 127.0.0.1, any port
//   ASSERT_TRUE(cloud) << cloud.error().display();
//   (*cloud)->respond("GET", "/device/printer/jobs.php", {.status = 500, .body = "[]"});
//   auto roots = RootStore::from_pem((*cloud)->ca_pem());
//   ... point a client at (*cloud)->origin() ...
//   auto request = (*cloud)->wait_for_request(1);
//   EXPECT_EQ(request->header("authorization"), std::nullopt);
//
// Unscripted answers: GET /device/printer/jobs.php gives 200 "[]", POST
// /device/printer/ack.php 200 {"success":true}, an OPTIONS preflight on
// /device/printer/pair.php 204 with CORS headers; anything else 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarvio::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeAnswer {
    int status = 200;
    FakeHeaders headers{};  // Content-Type among them (default application/json)
    std::string body{};
    bool gzip = false;   // send the body gzip-encoded, with Content-Encoding: gzip
    bool stall = false;  // send the headers and the first half of the body, then hang
                         // until release_stalled() or stop
    bool hold = false;   // send nothing until release_held() (or stop), then answer as
                         // scripted: the test decides when the client gets its answer
    // Without stall: the body goes out in writes of these sizes, one after another, and
    // what is left in one more write; empty: one write. Each write reaches the client
    // as a TLS record of its own.
    std::vector<std::size_t> pieces{};
    bool chunked = false;  // without stall: no Content-Length, chunked, a chunk a piece
    bool endless = false;  // no Content-Length; the body, chunked, again and again until
                           // the client goes away
};

struct RecordedRequest {
    std::string method;
    std::string path;     // without the query
    FakeHeaders headers;  // as received (values without surrounding blanks)
    std::string body{};
    std::uint64_t connection = 0;  // 1, 2, ...: which TCP connection carried it
    std::string target{};          // the path with the query, as sent
    bool tls_resumed = false;      // its connection resumed an earlier TLS session

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Repeat { No, Yes };

class FakeCloud {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;                          // 0: any free port
        std::filesystem::path tls_dir;         // empty: a temporary directory
        std::filesystem::path ca_dir;          // ca.pem + ca.key of an existing CA to sign
                                               // with; empty: a new CA
        std::vector<std::string> extra_names;  // more certificate names
        std::string allow_origin = "*";        // CORS origin allowed on pair.php
        bool plain_http = false;  // serve plain HTTP (origin "http://..."), no certificates
    };

    static Expected<std::unique_ptr<FakeCloud>> start(Options options);
    static Expected<std::unique_ptr<FakeCloud>> start() { return start(Options{}); }
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int port() const { return m_port; }
    std::string origin() const;  // "https://127.0.0.1:PORT" ("http://" with plain_http)
    const std::string& ca_pem() const { return m_ca_pem; }
    const std::filesystem::path& tls_dir() const { return m_tls_dir; }

    // Queues an answer for the next request of that method and path; Repeat::Yes
    // makes it the answer once the queue is empty (replacing an earlier one).
    void respond(std::string method, std::string path, FakeAnswer answer,
                 Repeat repeat = Repeat::No);
    void set_allow_origin(std::string origin);
    // Forgets scripted answers and recorded requests, releases stalled bodies.
    void reset();
    void release_stalled();
    // Held answers, those waiting and those still to come, go out from now on.
    void release_held();

    std::vector<RecordedRequest> requests() const;
    // The n-th request (1-based) once it has come, or nullopt after the timeout.
    std::optional<RecordedRequest> wait_for_request(
        std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    FakeCloud() = default;
    void handle(const httplib::Request& req, httplib::Response& res);
    void handle_control(const httplib::Request& req, httplib::Response& res);
    FakeAnswer answer_for(const httplib::Request& req);
    void send(const FakeAnswer& answer, const httplib::Request& req, httplib::Response& res);

    struct Script {
        std::deque<FakeAnswer> queue;
        std::optional<FakeAnswer> repeat;
    };

    std::unique_ptr<httplib::Server> m_server;  // an SSLServer unless plain_http
    std::thread m_listener;
    int m_port = 0;
    std::string m_host;
    bool m_plain_http = false;
    std::string m_ca_pem;
    std::filesystem::path m_tls_dir;
    bool m_own_tls_dir = false;
    std::shared_ptr<std::uint64_t> m_connections;  // counter, shared with the task queue

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::pair<std::string, std::string>, Script> m_scripts;
    std::vector<RecordedRequest> m_requests;
    std::string m_allow_origin;
    std::uint64_t m_release_generation = 0;
    bool m_held_released = false;
    bool m_stopping = false;
};

}  // namespace tarvio::test
