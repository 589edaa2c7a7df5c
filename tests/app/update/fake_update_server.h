// A small HTTPS service on 127.0.0.1:<free port> for the updater's tests: a test
// CA and server certificate made at start with the openssl command, answers
// scripted per path (status, body, pieces written one by one, with or without
// Content-Length), and every request recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace httplib {
class SSLServer;
}

namespace tarvio::update::test {

struct Answer {
    int status = 200;
    std::vector<std::string> pieces;  // the body, each piece written on its own
    bool content_length = true;       // false: chunked, no Content-Length
    std::string content_type = "application/json";
};

struct RecordedRequest {
    std::string path;  // with the query, as sent
    std::multimap<std::string, std::string> headers;
    std::string header(const std::string& name) const;
};

class FakeUpdateServer {
public:
    FakeUpdateServer();
    ~FakeUpdateServer();

    std::string origin() const;                    // "https://127.0.0.1:<port>"
    const std::string& root_certificates() const;  // the test CA, PEM

    void answer(const std::string& path, Answer answer);
    std::vector<RecordedRequest> requests() const;

private:
    tarvio::test::TempDir m_dir;
    std::string m_ca_pem;
    std::unique_ptr<httplib::SSLServer> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<RecordedRequest> m_requests;
};

}  // namespace tarvio::update::test
