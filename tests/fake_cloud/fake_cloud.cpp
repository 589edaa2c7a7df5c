/*
 * Runs the fake cloud service for tests. start() makes certificates (a new CA, or one read from
 * ca_dir) and writes them into a given or private directory. It then builds a TLS or plain httplib
 * server that routes every method and path to handle(), binds it, and runs the listener on a
 * thread of its own. Each accepted connection runs on its own thread, numbered by
 * ThreadPerConnection, and that number goes into every RecordedRequest. handle() records the
 * request, picks an answer (the scripted queue, then the repeat answer, then the built-in
 * defaults), may wait for release_held(), and send() shapes the body. Under m_mutex, m_changed is
 * notified on each recorded request, reset, release and destruction; paths under /__control/ let
 * another process script the server and read the record over HTTP.
 */
#include "fake_cloud/fake_cloud.h"

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_cloud/test_ca.h"

namespace tarvio::test {
namespace {

// Only these three paths have unscripted answers; requests under kControlPrefix are served but
// never recorded.
constexpr std::string_view kJobsPath = "/device/printer/jobs.php";
constexpr std::string_view kAckPath = "/device/printer/ack.php";
constexpr std::string_view kPairPath = "/device/printer/pair.php";
constexpr std::string_view kControlPrefix = "/__control/";

// ASCII case-insensitive comparison; the casts to unsigned char keep std::tolower defined for
// bytes above 127, and a length mismatch returns false before any character is compared.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the first match only, so a later header of the same name, in any case, is never seen.
std::optional<std::string> find_header(const FakeHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// windowBits 15 + 16 asks zlib for a gzip wrapper rather than a zlib one. The buffer is sized from
// deflateBound so that one deflate call with Z_FINISH can write the whole stream; total_out then
// trims it.
std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The connection a handler runs for: each accepted connection gets a thread of its
// own that serves all of its requests, so a thread-local number names it.
thread_local std::uint64_t t_connection = 0;

// Replaces httplib's thread pool: each enqueued task is one accepted connection and gets a new
// thread, so every request on a connection sees the same t_connection number.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(std::shared_ptr<std::uint64_t> counter)
        : m_counter(std::move(counter)) {}
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        // Numbered under m_mutex from the counter shared with FakeCloud, so connections are
        // numbered 1, 2, ... in the order they are queued.
        const std::uint64_t id = ++*m_counter;
        m_threads.emplace_back([fn = std::move(fn), id] {
            t_connection = id;
            fn();
        });
    }
    // Swaps the threads out under the lock and joins them outside it, waiting for every connection
    // thread to finish. Threads are only joined here, so the vector grows by one per connection
    // until shutdown.
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::shared_ptr<std::uint64_t> m_counter;  // guarded by m_mutex
};

// A new directory of a random name in the temporary directory: created here and by
// no one else, so no other process placed a file or link in it first.
Expected<std::filesystem::path> make_private_directory() {
    // create_directory returns false without an error when the name already exists, so the loop
    // tries another random name, up to 100 times. Any error from temp_directory_path,
    // create_directory or permissions ends the loop through !ec.
    std::random_device random;
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
        char name[48];
        std::snprintf(name, sizeof name, "tarvio-fake-cloud-%08x%08x", random(), random());
        const std::filesystem::path dir = temp / name;
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            if (!ec) {
                return dir;
            }
            std::error_code ignored;
            std::filesystem::remove(dir, ignored);
        }
    }
    return Error("fake cloud: cannot make a temporary directory");
}

// Lowercases header names and joins repeated ones with ", ": "Accept: a" then "accept: b" gives
// "accept": "a, b".
nlohmann::json to_json(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) {
        std::string key = name;
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[key] =
            headers.contains(key) ? headers[key].get<std::string>() + ", " + value : value;
    }
    return {{"method", r.method},         {"path", r.path},
            {"headers", headers},         {"body", r.body},
            {"connection", r.connection}, {"tls_resumed", r.tls_resumed}};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// The order matters: certificates are made, then written, and only then is the server built from
// the written server.pem and server.key; binding comes next, then listening.
Expected<std::unique_ptr<FakeCloud>> FakeCloud::start(Options options) {
    std::unique_ptr<FakeCloud> cloud(new FakeCloud());
    cloud->m_host = options.host;
    cloud->m_allow_origin = options.allow_origin;
    cloud->m_connections = std::make_shared<std::uint64_t>(0);

    // Without ca_dir a new CA is made. Otherwise both ca.pem and ca.key must be readable there, or
    // start fails with an Error.
    auto certs = [&]() -> Expected<TestCertificates> {
        if (options.ca_dir.empty()) {
            return make_test_certificates(options.extra_names);
        }
        auto read = [](const std::filesystem::path& path) -> std::optional<std::string> {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return in ? std::optional(text.str()) : std::nullopt;
        };
        const auto ca_pem = read(options.ca_dir / "ca.pem");
        const auto ca_key = read(options.ca_dir / "ca.key");
        if (!ca_pem || !ca_key) {
            return Error("fake cloud: no ca.pem and ca.key in " + options.ca_dir.string());
        }
        return make_test_certificates(options.extra_names, *ca_pem, *ca_key);
    }();
    if (!certs) {
        return std::move(certs).error();
    }
    cloud->m_ca_pem = certs->ca_pem;
    cloud->m_tls_dir = options.tls_dir;
    // A private directory is made only when none was given, and m_own_tls_dir makes the destructor
    // remove it.
    if (cloud->m_tls_dir.empty()) {
        auto made = make_private_directory();
        if (!made) {
            return std::move(made).error();
        }
        cloud->m_tls_dir = *made;
        cloud->m_own_tls_dir = true;
    }
    if (auto written = write_test_certificates(*certs, cloud->m_tls_dir); !written) {
        return std::move(written).error();
    }

    const std::string cert_path = (cloud->m_tls_dir / "server.pem").string();
    const std::string key_path = (cloud->m_tls_dir / "server.key").string();
    cloud->m_plain_http = options.plain_http;
    if (options.plain_http) {
        cloud->m_server = std::make_unique<httplib::Server>();
    } else {
        cloud->m_server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
    }
    httplib::Server& server = *cloud->m_server;
    // is_valid() is false when the SSLServer could not load the certificate or key.
    if (!server.is_valid()) {
        return Error("fake cloud: the TLS server cannot use its certificate");
    }
    auto counter = cloud->m_connections;
    // httplib asks for a task queue when it listens; the shared counter makes connection numbers
    // come from this FakeCloud.
    server.new_task_queue = [counter] { return new ThreadPerConnection(counter); };
    server.set_tcp_nodelay(true);
    // An idle kept-alive connection closes after one second, which ends its connection thread.
    server.set_keep_alive_timeout(1);
    FakeCloud* self = cloud.get();
    // The raw self pointer outlives every call, because the destructor stops the server and joins
    // the listener before FakeCloud's members are destroyed.
    auto handler = [self](const httplib::Request& req, httplib::Response& res) {
        self->handle(req, res);
    };
    // A catch-all pattern for each method sends every request, control ones included, to handle().
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    // bind_to_any_port returns the chosen port or -1; with a fixed port the bool result becomes
    // that port or -1, so a port of 0 or below means failure.
    if (options.port == 0) {
        cloud->m_port = server.bind_to_any_port(options.host);
    } else {
        cloud->m_port = server.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (cloud->m_port <= 0) {
        return Error("fake cloud: cannot bind " + options.host + ":" +
                     std::to_string(options.port));
    }
    // listen_after_bind blocks on this thread until stop().
    cloud->m_listener = std::thread([self] { self->m_server->listen_after_bind(); });
    // stop() only reaches a server that has begun to listen: wait for that, or a quick
    // test would leave the listener blocked in accept() for ever.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server.is_running()) {
        return Error("fake cloud: the server did not start listening");
    }
    return cloud;
}

// m_stopping is set and notified first, so handlers waiting on a hold or a stall return; their
// connection threads can then end before the server is stopped and the listener joined. The owned
// TLS directory is removed last.
FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_server) {
        m_server->stop();
    }
    if (m_listener.joinable()) {
        m_listener.join();
    }
    if (m_own_tls_dir) {
        std::error_code ec;
        std::filesystem::remove_all(m_tls_dir, ec);
    }
}

std::string FakeCloud::origin() const {
    const bool v6 = m_host.find(':') != std::string::npos;
    return (m_plain_http ? "http://" : "https://") + (v6 ? "[" + m_host + "]" : m_host) + ":" +
           std::to_string(m_port);
}

void FakeCloud::respond(std::string method, std::string path, FakeAnswer answer, Repeat repeat) {
    std::lock_guard lock(m_mutex);
    // Scripts are keyed by method and path without the query, the same key answer_for looks up.
    Script& script = m_scripts[{std::move(method), std::move(path)}];
    if (repeat == Repeat::Yes) {
        script.repeat = std::move(answer);
    } else {
        script.queue.push_back(std::move(answer));
    }
}

void FakeCloud::set_allow_origin(std::string origin) {
    std::lock_guard lock(m_mutex);
    m_allow_origin = std::move(origin);
}

// Bumping the generation releases stalled bodies. m_held_released and the connection counter are
// left as they are.
void FakeCloud::reset() {
    {
        std::lock_guard lock(m_mutex);
        m_scripts.clear();
        m_requests.clear();
        ++m_release_generation;
    }
    m_changed.notify_all();
}

// A flag that stays set: held answers still to come also go out at once, and reset() does not
// clear it.
void FakeCloud::release_held() {
    {
        std::lock_guard lock(m_mutex);
        m_held_released = true;
    }
    m_changed.notify_all();
}

void FakeCloud::release_stalled() {
    {
        std::lock_guard lock(m_mutex);
        // Each stalled body compares this with the generation it saw when send() prepared it, so
        // only a later release wakes it.
        ++m_release_generation;
    }
    m_changed.notify_all();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// n counts from 1. The predicate is checked under the lock, so requests recorded before the call
// count. Indices start again after reset().
std::optional<RecordedRequest> FakeCloud::wait_for_request(
    std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; })) {
        return std::nullopt;
    }
    return m_requests[n - 1];
}

void FakeCloud::handle(const httplib::Request& req, httplib::Response& res) {
    if (std::string_view(req.path).starts_with(kControlPrefix)) {
        handle_control(req, res);
        return;
    }
    // The fields follow RecordedRequest's order. tls_resumed comes from OpenSSL for TLS
    // connections; req.ssl is null with plain_http.
    RecordedRequest record{req.method,
                           req.path,
                           {},
                           req.body,
                           t_connection,
                           req.target,
                           req.ssl != nullptr && SSL_session_reused(req.ssl) == 1};
    for (const auto& [name, value] : req.headers) {
        // httplib adds these two itself; they never came over the wire
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        record.headers.emplace_back(name, value);
    }
    // httplib keeps headers in a sorted multimap; keep that order stable for readers.
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the answer is chosen or held, so wait_for_request sees a held request
        // while its client still waits.
        m_requests.push_back(std::move(record));
    }
    m_changed.notify_all();
    // answer_for takes m_mutex itself, so it runs after the lock above is released.
    const FakeAnswer answer = answer_for(req);
    if (answer.hold) {
        std::unique_lock lock(m_mutex);
        // Any notify wakes the wait, and the predicate is checked again each time.
        m_changed.wait(lock, [&] { return m_stopping || m_held_released; });
    }
    send(answer, req, res);
}

// Order: queued scripted answers first, oldest first, then the repeat answer, then the built-in
// defaults, then 404. Two Repeat::No answers and one Repeat::Yes give the first two requests the
// queued answers in order and every later one the repeat answer.
FakeAnswer FakeCloud::answer_for(const httplib::Request& req) {
    std::lock_guard lock(m_mutex);
    const bool pair = req.path == kPairPath;
    if (auto it = m_scripts.find({req.method, req.path}); it != m_scripts.end()) {
        Script& script = it->second;
        if (!script.queue.empty()) {
            FakeAnswer answer = std::move(script.queue.front());
            script.queue.pop_front();
            return answer;
        }
        if (script.repeat) {
            return *script.repeat;
        }
    }
    if (req.method == "GET" && req.path == kJobsPath) {
        return FakeAnswer{200, {}, "[]"};
    }
    if (req.method == "POST" && req.path == kAckPath) {
        return FakeAnswer{200, {}, R"({"success":true})"};
    }
    if (req.method == "OPTIONS" && pair) {
        // The preflight allows whatever headers the client asked for, or a default list when it
        // asked for none.
        std::string allowed_headers = req.get_header_value("Access-Control-Request-Headers");
        if (allowed_headers.empty()) {
            allowed_headers = "content-type, x-tarvio-agent";
        }
        return FakeAnswer{204,
                          {{"Access-Control-Allow-Origin", m_allow_origin},
                           {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", allowed_headers},
                           {"Access-Control-Max-Age", "0"},
                           {"Vary", "Origin"}},
                          ""};
    }
    return FakeAnswer{404, {{"Content-Type", "text/plain"}}, "no answer scripted"};
}

void FakeCloud::send(const FakeAnswer& answer, const httplib::Request& req,
                     httplib::Response& res) {
    res.status = answer.status;
    std::string content_type = "application/json";
    // A scripted Content-Type replaces the JSON default, and a scripted Content-Length is dropped
    // because the framing is set below.
    for (const auto& [name, value] : answer.headers) {
        if (iequals(name, "Content-Type")) {
            content_type = value;
        } else if (!iequals(name, "Content-Length")) {
            res.set_header(name, value);
        }
    }
    // Non-preflight answers on pair.php get the current allowed origin unless the script set that
    // header itself.
    if (req.path == kPairPath && req.method != "OPTIONS" &&
        !find_header(answer.headers, "Access-Control-Allow-Origin")) {
        std::lock_guard lock(m_mutex);
        res.set_header("Access-Control-Allow-Origin", m_allow_origin);
    }
    // Shared because the content providers run after send() returns. Gzip is applied first, so
    // pieces and the stall's half count compressed bytes.
    auto body = std::make_shared<std::string>(answer.gzip ? gzip(answer.body) : answer.body);
    if (answer.gzip) {
        res.set_header("Content-Encoding", "gzip");
    }
    // An empty body goes out plainly, so stall, endless, pieces and chunked have no effect on it.
    if (body->empty()) {
        res.set_content("", content_type);
        return;
    }
    if (answer.endless) {
        char size[20];
        // One chunk frame is built once and written on every call, e.g. body "abc" gives
        // "3\r\nabc\r\n". Returning true asks httplib for another write.
        std::snprintf(size, sizeof size, "%zx\r\n", body->size());
        auto chunk = std::make_shared<std::string>(size + *body + "\r\n");
        res.set_header("Transfer-Encoding", "chunked");
        res.set_content_provider(content_type, [chunk](std::size_t, httplib::DataSink& sink) {
            return sink.write(chunk->data(), chunk->size());  // false once the client is gone
        });
        return;
    }
    if (!answer.stall) {
        // Splits the body by pieces, clamped by substr: a 10-byte body with pieces {3, 4} gives
        // writes of 3, 4 and 3; pieces {20} gives one write of 10.
        auto writes = std::make_shared<std::vector<std::string_view>>();
        std::string_view rest = *body;
        for (std::size_t size : answer.pieces) {
            writes->push_back(rest.substr(0, size));
            rest.remove_prefix(writes->back().size());
        }
        if (!rest.empty()) {
            writes->push_back(rest);
        }
        // httplib compresses plain and chunked bodies on its own when the client accepts
        // it, and the answer must go out exactly as scripted: a provider with a known
        // length, or one without whose chunks are framed here.
        if (answer.chunked) {
            res.set_header("Transfer-Encoding", "chunked");
            res.set_content_provider(
                content_type, [body, writes](std::size_t, httplib::DataSink& sink) {
                    for (std::string_view piece : *writes) {
                        if (piece.empty()) {
                            continue;  // an empty chunk would end the body
                        }
                        char size[20];
                        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                        const std::string chunk = size + std::string(piece) + "\r\n";
                        if (!sink.write(chunk.data(), chunk.size())) {
                            return false;
                        }
                    }
                    // The terminating zero-length chunk is framed here, like the others, before
                    // done().
                    const bool ended = sink.write("0\r\n\r\n", 5);
                    sink.done();
                    return ended;
                });
            return;
        }
        res.set_content_provider(
            body->size(), content_type,
            [body, writes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // httplib passes the count of bytes already sent as offset, and pieces starting
                // before it are not written again.
                std::size_t start = 0;
                for (std::string_view piece : *writes) {
                    if (start >= offset && !sink.write(piece.data(), piece.size())) {
                        return false;
                    }
                    start += piece.size();
                }
                return true;
            });
        return;
    }
    std::uint64_t generation;
    {
        // Captured now, so a release_stalled() or reset() made after this answer was prepared
        // wakes the provider, and one made before does not.
        std::lock_guard lock(m_mutex);
        generation = m_release_generation;
    }
    res.set_content_provider(
        body->size(), content_type,
        [this, body, generation](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The first call writes half the body, at least one byte: a 9-byte body sends 4 bytes,
            // and a 1-byte body sends all of it. Returning false then ends the connection before
            // Content-Length is met.
            if (offset == 0 &&
                !sink.write(body->data(), std::max<std::size_t>(1, body->size() / 2))) {
                return false;
            }
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || m_release_generation != generation; });
            return false;  // the connection ends without the rest of the body
        });
}

// Lets a test in another process script the server and read its record over HTTP; these requests
// are not recorded.
void FakeCloud::handle_control(const httplib::Request& req, httplib::Response& res) {
    auto reply = [&](int status, const nlohmann::json& body) {
        res.status = status;
        // The replace error handler keeps invalid UTF-8 in recorded bodies from throwing during
        // dump.
        res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    };
    const std::string what = req.path.substr(kControlPrefix.size());
    if (req.method == "GET" && what == "requests") {
        nlohmann::json list = nlohmann::json::array();
        for (const RecordedRequest& r : requests()) {
            list.push_back(to_json(r));
        }
        reply(200, list);
    } else if (req.method == "POST" && what == "reset") {
        reset();
        reply(200, {{"ok", true}});
    } else if (req.method == "POST" && what == "respond") {
        // Without exceptions a parse error yields a discarded value, which is not an object, so it
        // gets the 400 below.
        const auto spec = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (!spec.is_object() || !spec.contains("path") || !spec["path"].is_string()) {
            reply(400, {{"error", "expected a JSON object with at least \"path\""}});
            return;
        }
        FakeAnswer answer;
        // Only status, body, gzip, stall, headers, method (GET by default) and repeat are read
        // here, so hold, pieces, chunked and endless keep their defaults. A header value that is
        // not a string becomes its JSON text, so 5 gives "5".
        answer.status = spec.value("status", 200);
        answer.body = spec.value("body", "");
        answer.gzip = spec.value("gzip", false);
        answer.stall = spec.value("stall", false);
        if (spec.contains("headers") && spec["headers"].is_object()) {
            for (const auto& [name, value] : spec["headers"].items()) {
                answer.headers.emplace_back(
                    name, value.is_string() ? value.get<std::string>() : value.dump());
            }
        }
        respond(spec.value("method", "GET"), spec["path"].get<std::string>(), std::move(answer),
                spec.value("repeat", false) ? Repeat::Yes : Repeat::No);
        reply(200, {{"ok", true}});
    } else {
        reply(404, {{"error", "unknown control request"}});
    }
}

}  // namespace tarvio::test
