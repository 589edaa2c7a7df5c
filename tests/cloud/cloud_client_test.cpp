// The cloud requests against the fake cloud service over real TLS on loopback.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_client.h"
#include "common/build_settings.h"
#include "fake_cloud/fake_cloud.h"
#include "fake_cloud/test_ca.h"
#include "support/trusted_cloud.h"

namespace tarvio::cloud {
namespace {

using test::FakeAnswer;
using test::FakeCloud;
using test::Repeat;

// std::string copies of the path constants, so they can be joined to origin() and compared with
// recorded request paths.
const std::string kJobs = std::string(kJobsPath);
const std::string kAck = std::string(kAckPath);

// Each test gets a new fake cloud whose CA the roots trust, plus a client built for its origin. A
// failed ASSERT in SetUp skips the test body.
class CloudClientTest : public testing::Test {
protected:
    void SetUp() override {
        auto started = test::TrustedCloud::start();
        ASSERT_TRUE(started) << started.error().display();
        cloud = std::move(started->cloud);
        auto built = build_cloud_client(cloud->origin(), started->roots);
        ASSERT_TRUE(built) << built.error().display();
        // The client holds the origin and the http settings (roots, timeout, user agent, redirect
        // limit) that later tests read or change directly.
        client = std::move(built.value());
    }

    std::unique_ptr<FakeCloud> cloud;
    CloudClient client;
};

// An absent token means no Authorization header at all. That differs from an empty token, which
// still sends "Bearer".
TEST_F(CloudClientTest, PollWithoutTokenSendsNoAuthorization) {
    cloud->respond("GET", kJobs, {.body = R"([{"id":1}])"});
    auto answer = poll_jobs(client, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"([{"id":1}])");

    // wait_for_request(n) returns the n-th recorded request once it has arrived, so the header
    // checks do not race the server thread.
    auto request = cloud->wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, kJobs);
    EXPECT_EQ(request->body, "");
    EXPECT_EQ(request->header("Authorization"), std::nullopt);
    EXPECT_EQ(request->header("User-Agent"), "TarvioCloudPrint/1.0");
    EXPECT_EQ(request->header("Accept"), "*/*");
    EXPECT_EQ(request->header("Accept-Encoding"), "gzip, br, deflate");
}

// The ack is a form-encoded body, id= followed by the decimal id, and like the poll it sends no
// Authorization header without a token.
TEST_F(CloudClientTest, AckWithoutTokenSendsNoAuthorization) {
    auto outcome = send_ack(client, std::nullopt, 42);
    ASSERT_TRUE(outcome) << render_debug(outcome);
    auto request = cloud->wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Authorization"), std::nullopt);
    EXPECT_EQ(request->header("User-Agent"), "TarvioCloudPrint/1.0");
    EXPECT_EQ(request->body, "id=42");
}

TEST_F(CloudClientTest, TokenIsSentAfterBearerExactly) {
    // HTTP servers drop blanks at the end of a header value, so the empty token's
    // "Bearer " arrives as "Bearer"; what matters is that the header is there.
    const struct {
        std::optional<std::string> token;
        std::string received;
    } cases[] = {
        {"", "Bearer"},
        {"tok-123", "Bearer tok-123"},
        {" spaced\ttoken ", "Bearer  spaced\ttoken"},
        {"caf\xC3\xA9", "Bearer caf\xC3\xA9"},
    };
    // Each case sends one poll and one ack, so n keeps counting across cases and this case's two
    // requests are numbers n+1 and n+2.
    std::size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(poll_jobs(client, c.token));
        ASSERT_TRUE(send_ack(client, c.token, 1));
        for (int i = 0; i < 2; ++i) {
            auto request = cloud->wait_for_request(++n);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->header("Authorization"), c.received) << request->path;
        }
    }
}

TEST_F(CloudClientTest, AckBodyIsIdAndDigitsOnly) {
    // The largest 64-bit id has 20 digits. With "id=" that makes the 23 bytes checked in
    // Content-Length, so no separator or padding is added.
    auto outcome = send_ack(client, "t", 18446744073709551615u);
    ASSERT_TRUE(outcome) << render_debug(outcome);
    EXPECT_EQ(outcome.value().status, 200);
    EXPECT_EQ(outcome.value().url, cloud->origin() + kAck);

    auto request = cloud->wait_for_request(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, kAck);
    EXPECT_EQ(request->body, "id=18446744073709551615");
    EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request->header("Content-Length"), "23");
}

// A 409 is not a failure of send_ack. The outcome's debug rendering includes the full URL, the
// status and the response headers.
TEST_F(CloudClientTest, AckOutcomeRendersUrlStatusAndHeaders) {
    cloud->respond("POST", kAck, {.status = 409, .headers = {{"X-Reason", "seen"}}, .body = "x"});
    const std::string rendering = render_debug(send_ack(client, std::nullopt, 7));
    EXPECT_NE(rendering.find(cloud->origin() + kAck), std::string::npos) << rendering;
    EXPECT_NE(rendering.find("status: 409"), std::string::npos) << rendering;
    EXPECT_NE(rendering.find(R"("X-Reason": "seen")"), std::string::npos) << rendering;
}

// The server sends the status and headers and then stalls the body. When the timeout ends the
// body, poll_jobs returns the status with an empty body rather than an error.
TEST_F(CloudClientTest, StalledBodyGivesTheStatusAndAnEmptyBodyAfterTheTimeout) {
    cloud->respond(
        "GET", kJobs,
        {.body = R"([{"id":1,"alias":"a","contentType":"c","base64":"b"}])", .stall = true});
    // The client is built with the cloud's 20 s limit; the case runs on a short one,
    // which the client applies the same way.
    EXPECT_EQ(client.http.timeout, kCloudRequestTimeout);
    // 700 ms keeps the case short. The elapsed time must be at least the limit and under the limit
    // plus 5 s, which allows for slow machines.
    const auto limit = std::chrono::milliseconds(700);
    client.http.timeout = limit;
    const auto started = std::chrono::steady_clock::now();
    auto answer = poll_jobs(client, std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + std::chrono::seconds(5));
}

// The client advertises gzip in Accept-Encoding, so a gzip response must be decoded back to the
// exact original body.
TEST_F(CloudClientTest, GzipBodyIsDecoded) {
    const std::string body = R"([{"id":1,"alias":"a","contentType":"c","base64":"QUJD"}])";
    cloud->respond("GET", kJobs, {.body = body, .gzip = true});
    auto answer = poll_jobs(client, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->body, body);
}

// Every status, including the unusual 299 and 599, comes back as an answer with its body. Only
// transport failures become errors.
TEST_F(CloudClientTest, ErrorStatusWithBodyIsAnAnswer) {
    for (int status : {500, 401, 404, 299, 599}) {
        cloud->respond("GET", kJobs, {.status = status, .body = R"([{"id":1}])"});
        auto answer = poll_jobs(client, std::nullopt);
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, R"([{"id":1}])");
    }
}

// Four requests give six pairs, and every pair must show different connection ids, so no
// connection is reused.
TEST_F(CloudClientTest, EveryRequestHasItsOwnConnection) {
    ASSERT_TRUE(poll_jobs(client, "t"));
    ASSERT_TRUE(send_ack(client, "t", 1));
    ASSERT_TRUE(poll_jobs(client, "t"));
    ASSERT_TRUE(send_ack(client, "t", 2));
    auto requests = cloud->requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        for (std::size_t j = i + 1; j < requests.size(); ++j) {
            EXPECT_NE(requests[i].connection, requests[j].connection) << i << " and " << j;
        }
    }
}

// Only the first handshake is full. The client keeps the session, so later requests on new
// connections resume it.
TEST_F(CloudClientTest, LaterRequestsResumeTheTlsSessionOnNewConnections) {
    ASSERT_TRUE(poll_jobs(client, "t"));
    ASSERT_TRUE(send_ack(client, "t", 1));
    ASSERT_TRUE(poll_jobs(client, "t"));
    auto requests = cloud->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].tls_resumed);
    EXPECT_TRUE(requests[1].tls_resumed);
    EXPECT_TRUE(requests[2].tls_resumed);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);

    // Each worker start builds a client of its own: its first handshake is a full one.
    auto next = build_cloud_client(cloud->origin(), client.http.roots);
    ASSERT_TRUE(next);
    ASSERT_TRUE(poll_jobs(next.value(), "t"));
    EXPECT_FALSE(cloud->requests().back().tls_resumed);
}

// Session resumption must never bypass root verification, whether the roots change or a different
// server takes the same port.
TEST_F(CloudClientTest, KeptSessionsNeverStandInForTheRootsCheck) {
    ASSERT_TRUE(poll_jobs(client, "t"));  // a session for this host and port is kept

    // The same sessions under roots that do not hold the service's CA.
    auto other = test::make_test_certificates({});
    ASSERT_TRUE(other);
    auto other_roots = net::RootStore::from_pem(other->ca_pem);
    ASSERT_TRUE(other_roots);
    // A copy of the client keeps the session already made but gets roots without the service's CA.
    // The poll then fails with the Builder kind.
    CloudClient mixed = client;
    mixed.http.roots = other_roots.value();
    auto refused = poll_jobs(mixed, "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::TransportErrorKind::Builder) << refused.error().debug();

    // Another server on the same host and port, with a certificate the roots do not
    // trust: the kept session is offered, refused, and the full handshake fails.
    const int port = cloud->port();
    // Destroying the fake cloud frees its port, so a new server with a certificate the roots do
    // not trust can listen on the same host and port.
    cloud.reset();
    FakeCloud::Options options;
    options.port = port;
    auto impostor = FakeCloud::start(options);
    ASSERT_TRUE(impostor) << impostor.error().display();
    auto answer = poll_jobs(client, "t");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, net::TransportErrorKind::Tls) << answer.error().debug();
    // The impostor records no request because the handshake fails before any HTTP is sent.
    EXPECT_TRUE((*impostor)->requests().empty());
}

// LF, CR, NUL and DEL in a token are rejected while the request is built, and the error still
// names the URL. The NUL token uses the length constructor because a literal would end at the NUL.
TEST_F(CloudClientTest, TokenWithControlByteNeverReachesTheServer) {
    for (const std::string& token : {std::string("abc\ndef"), std::string("abc\r"),
                                     std::string("a\0b", 3), std::string("del\x7f")}) {
        auto answer = poll_jobs(client, token);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, net::TransportErrorKind::Builder);
        EXPECT_NE(answer.error().display().find(cloud->origin() + kJobs), std::string::npos);
        auto outcome = send_ack(client, token, 5);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, net::TransportErrorKind::Builder);
    }
    // A well-formed request afterwards is the first one the server sees.
    ASSERT_TRUE(poll_jobs(client, "ok"));
    // Only the final "ok" poll reached the server, proving that none of the eight rejected
    // requests did.
    EXPECT_EQ(cloud->requests().size(), 1u);
}

TEST_F(CloudClientTest, CertificateNotSignedByTheRootsIsRefused) {
    auto other = test::make_test_certificates({});
    ASSERT_TRUE(other);
    auto other_roots = net::RootStore::from_pem(other->ca_pem);
    ASSERT_TRUE(other_roots);
    auto embedded = build_cloud_client();
    ASSERT_TRUE(embedded) << embedded.error().display();

    // Both an unrelated CA and the compiled-in roots must reject the test server's certificate,
    // for polls and acks alike.
    for (const auto& roots : {other_roots.value(), embedded->http.roots}) {
        auto untrusting = build_cloud_client(cloud->origin(), roots);
        ASSERT_TRUE(untrusting);
        auto answer = poll_jobs(untrusting.value(), "t");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, net::TransportErrorKind::Tls) << answer.error().debug();
        EXPECT_FALSE(send_ack(untrusting.value(), "t", 1));
    }
    EXPECT_TRUE(cloud->requests().empty());
}

// Ten one-shot redirects ahead of a 200 succeed. An endlessly repeating 302 fails with the
// Redirect kind. Each run makes the first request plus ten redirected ones, 11 + 11 in all.
TEST_F(CloudClientTest, RedirectsAreFollowedUpToTen) {
    FakeAnswer to_jobs{.status = 302, .headers = {{"Location", kJobs}}};
    for (int i = 0; i < 10; ++i) {
        cloud->respond("GET", kJobs, to_jobs);
    }
    cloud->respond("GET", kJobs, {.body = "[]"});
    auto answer = poll_jobs(client, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "[]");

    cloud->respond("GET", kJobs, to_jobs, Repeat::Yes);
    auto looping = poll_jobs(client, std::nullopt);
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().kind, net::TransportErrorKind::Redirect) << looping.error().debug();
    EXPECT_EQ(cloud->requests().size(), 11u + 11u);
}

// HTTPS redirecting to plain HTTP is refused for a GET via 302 and a POST via 307. The plain
// server records no request.
TEST_F(CloudClientTest, RedirectThatLeavesHttpsIsRefused) {
    FakeCloud::Options plain_http;
    plain_http.plain_http = true;
    auto plain = FakeCloud::start(plain_http);
    ASSERT_TRUE(plain) << plain.error().display();
    const std::string list = R"([{"id":1,"alias":"a","contentType":"c","base64":"QUJD"}])";
    (*plain)->respond("GET", kJobs, {.body = list});
    cloud->respond("GET", kJobs,
                   {.status = 302, .headers = {{"Location", (*plain)->origin() + kJobs}}});
    cloud->respond("POST", kAck,
                   {.status = 307, .headers = {{"Location", (*plain)->origin() + kAck}}});

    auto answer = poll_jobs(client, "t");
    ASSERT_FALSE(answer) << "read over plain HTTP: " << answer->body;
    EXPECT_EQ(answer.error().kind, net::TransportErrorKind::Redirect) << answer.error().debug();
    EXPECT_EQ(answer.error().display(),
              "error following redirect for url (" + cloud->origin() + kJobs + ")");
    auto outcome = send_ack(client, "t", 1);
    ASSERT_FALSE(outcome) << render_debug(outcome);
    EXPECT_EQ(outcome.error().kind, net::TransportErrorKind::Redirect) << outcome.error().debug();
    EXPECT_TRUE((*plain)->requests().empty());
}

// What the service sends is kept in memory up to a limit, however it is coded; past
// it the poll fails and reading stops.
TEST_F(CloudClientTest, JobsBodyBeyondTheLimitIsRefusedWhateverItsCoding) {
    // "[" plus kMaxJobsBodyBytes - 2 spaces plus "]" is exactly kMaxJobsBodyBytes bytes. One more
    // space makes it one byte over.
    const std::string at_limit = "[" + std::string(kMaxJobsBodyBytes - 2, ' ') + "]";
    const std::string over = at_limit + " ";
    const struct {
        const char* name;
        FakeAnswer answer;
    } cases[] = {
        {"with Content-Length", {.body = over}},
        {"chunked", {.body = over, .chunked = true}},
        {"gzip, 16 KiB on the wire", {.body = over, .gzip = true}},
        {"never ending", {.body = std::string(64 * 1024, ' '), .endless = true}},
    };
    // Each coding must fail with TooLarge: Content-Length, chunked, gzip that is small on the wire
    // but over once decoded, and an endless stream, which shows that reading stops.
    for (const auto& c : cases) {
        cloud->respond("GET", kJobs, c.answer);
        auto answer = poll_jobs(client, "t");
        ASSERT_FALSE(answer) << c.name << ": a body of " << answer->body.size() << " bytes";
        EXPECT_EQ(answer.error().kind, net::TransportErrorKind::TooLarge) << c.name;
        EXPECT_EQ(answer.error().display(),
                  "answer too large for url (" + cloud->origin() + kJobs + ")");
        EXPECT_NE(answer.error().debug().find("larger than the limit of " +
                                              std::to_string(kMaxJobsBodyBytes) + " bytes"),
                  std::string::npos)
            << answer.error().debug();
    }
    // A body exactly at the limit is accepted both plain and gzip-coded, so the limit is
    // inclusive.
    for (bool gzip : {false, true}) {
        cloud->respond("GET", kJobs, {.body = at_limit, .gzip = gzip});
        auto answer = poll_jobs(client, "t");
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->body.size(), kMaxJobsBodyBytes);
    }
}

// Port 1 on loopback refuses connections. display() gives the wording and the URL, while debug()
// also holds the kind and the cause.
TEST_F(CloudClientTest, TransportFailureRendersKindUrlAndCause) {
    auto closed = build_cloud_client("https://127.0.0.1:1", client.http.roots);
    ASSERT_TRUE(closed);
    auto answer = poll_jobs(closed.value(), std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, net::TransportErrorKind::Connect);
    EXPECT_EQ(answer.error().display(),
              "error sending request for url (https://127.0.0.1:1/device/printer/jobs.php)");
    const std::string debug = answer.error().debug();
    EXPECT_NE(debug.find("kind: Connect"), std::string::npos) << debug;
    EXPECT_NE(debug.find("https://127.0.0.1:1/device/printer/jobs.php"), std::string::npos);
    EXPECT_NE(debug.find("cause: \"Couldn't connect to server"), std::string::npos) << debug;
    EXPECT_NE(render_debug(send_ack(closed.value(), std::nullopt, 1)).find("kind: Connect"),
              std::string::npos);
}

// The built-in client uses the compiled origin and roots with a 20 s timeout and a limit of 10
// redirects.
TEST(CloudClientBuild, CompiledInOriginAndRoots) {
    EXPECT_EQ(build::cloud_origin(), TARVIO_TEST_CLOUD_ORIGIN);
    auto roots = net::RootStore::from_pem(build::root_certificates());
    ASSERT_TRUE(roots) << roots.error().display();
    EXPECT_GT(roots.value()->size(), 0u);
    auto client = build_cloud_client();
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->origin, TARVIO_TEST_CLOUD_ORIGIN);
    EXPECT_EQ(client->http.user_agent, "TarvioCloudPrint/1.0");
    EXPECT_EQ(client->http.timeout, std::chrono::seconds(20));
    EXPECT_EQ(client->http.max_redirects, 10);
}

// An origin with a path, a query, userinfo, a non-https scheme, or text that is not a URL is
// refused. A single trailing slash is trimmed.
TEST(CloudClientBuild, RefusesAnOriginWithMoreThanSchemeHostAndPort) {
    auto roots = net::RootStore::from_pem(build::root_certificates());
    ASSERT_TRUE(roots);
    for (const char* origin : {"https://h/path", "https://h?q=1", "https://u:p@h", "http://h",
                               "ftp://h", "not a url", ""}) {
        EXPECT_FALSE(build_cloud_client(origin, roots.value())) << origin;
    }
    auto trailing_slash = build_cloud_client("https://h:8443/", roots.value());
    ASSERT_TRUE(trailing_slash);
    EXPECT_EQ(trailing_slash->origin, "https://h:8443");
}

// A bundle must hold at least one certificate, and each must parse. One byte overwritten inside
// the second certificate is enough to refuse the whole bundle.
TEST(RootStoreTest, RefusesABundleWithoutCertificatesOrWithABrokenOne) {
    EXPECT_FALSE(net::RootStore::from_pem(""));
    EXPECT_FALSE(net::RootStore::from_pem("just text"));
    const std::string pem(build::root_certificates());
    // Searching from offset 10 skips the marker at the start of the bundle, so this finds the
    // second certificate. Offset 40 from there lies past the 27-character marker, inside the
    // encoded data.
    const std::size_t second = pem.find("-----BEGIN CERTIFICATE-----", 10);
    ASSERT_NE(second, std::string::npos);
    std::string broken = pem;
    broken[second + 40] = '*';
    EXPECT_FALSE(net::RootStore::from_pem(broken));
}

}  // namespace
}  // namespace tarvio::cloud
