#include "fake_update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "signing.h"

namespace tarvio::update::test {

// Lookup is case-sensitive on the copied names; an absent header reads as an empty string, the
// same as an empty one.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FakeUpdateServer::FakeUpdateServer() {
    const std::string ca_key = (m_dir / "ca.key").string(), ca = (m_dir / "ca.pem").string();
    const std::string key = (m_dir / "server.key").string(), cert = (m_dir / "server.pem").string();
    // A P-256 key with no passphrase and a certificate valid for two days.
    const std::vector<std::string> ec = {
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"};
    auto req = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"openssl", "req", "-x509"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    };
    EXPECT_EQ(req({"-keyout", ca_key, "-out", ca, "-subj", "/CN=Tarvio Test CA"}), 0);
    EXPECT_EQ(req({"-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE",
                   "-CA", ca, "-CAkey", ca_key}),
              0);
    m_ca_pem = read_file(ca);

    m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    m_server->set_tcp_nodelay(true);
    // Recorded before the answer goes out, so a client that has its answer always
    // finds its request in the record.
    m_server->set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
        RecordedRequest rec;
        rec.path = r.target;
        for (const auto& [k, v] : r.headers) {
            rec.headers.emplace(k, v);
        }
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(rec));
        // Unhandled lets routing go on to the GET handler below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // ".*" takes every path; scripts are looked up by path without the query, while the record
    // keeps the full target, and an unscripted path gets 404 with no body.
    m_server->Get(".*", [this](const httplib::Request& r, httplib::Response& res) {
        Answer a;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_answers.find(r.path);
            if (it == m_answers.end()) {
                res.status = 404;
                return;
            }
            // The answer is copied under the lock, so answer() may change scripts while this body
            // is being written.
            a = it->second;
        }
        res.status = a.status;
        std::size_t total = 0;
        for (const auto& p : a.pieces) {
            total += p.size();
        }
        // An empty body sends only the status.
        if (total == 0) {
            return;
        }
        auto write_all = [pieces = a.pieces](httplib::DataSink& sink) {
            for (const auto& p : pieces) {
                if (!sink.write(p.data(), p.size())) {
                    return false;
                }
            }
            return true;
        };
        if (a.content_length) {
            // With Content-Length set, every piece goes out in the call at offset 0; a call at any
            // other offset ends the response.
            res.set_content_provider(
                total, a.content_type,
                [write_all](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return offset == 0 && write_all(sink);
                });
        } else {
            // Without a length the body is chunked, one write per piece, then done().
            res.set_chunked_content_provider(a.content_type,
                                             [write_all](std::size_t, httplib::DataSink& sink) {
                                                 if (!write_all(sink)) {
                                                     return false;
                                                 }
                                                 sink.done();
                                                 return true;
                                             });
        }
    });
    // bind_to_any_port gives the bound port, and a failed bind fails the check that the port is
    // positive.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    EXPECT_GT(m_port, 0);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop() before the accept loop runs would be lost.
    while (!m_server->is_running()) {
        std::this_thread::yield();
    }
}

FakeUpdateServer::~FakeUpdateServer() {
    m_server->stop();
    m_thread.join();
}

std::string FakeUpdateServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(m_port);
}

const std::string& FakeUpdateServer::root_certificates() const {
    return m_ca_pem;
}

void FakeUpdateServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(answer);
}

std::vector<RecordedRequest> FakeUpdateServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}  // namespace tarvio::update::test
