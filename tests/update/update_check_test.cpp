/*
 * Runs run_update_check against a fake cloud that serves a manifest and a package over TLS, then
 * checks the log messages, the requests the cloud saw, the installed file and the directory around
 * it. The fixture starts the cloud, copies /bin/true in as the installed executable and builds an
 * UpdaterConfig whose exec hook records each restart and reports the start through the reporting
 * variable in the environment it is given. An install waits for that report before it removes the
 * previous executable. Each test sets answers for the manifest and package paths, runs one or more
 * checks, and reads the outcome from the captured lines and the files.
 */
#include "update/update_check.h"

#include "update/install.h"
#include "update/minisign.h"
#include "update/version_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "cloud/cloud_client.h"
#include "common/build_settings.h"
#include "common/log.h"
#include "common/task.h"
#include "fake_cloud/fake_cloud.h"
#include "net/http.h"
#include "signing.h"
#include "support/lines.h"
#include "support/temp_dir.h"
#include "updater_requests.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;
using tarvio::test::FakeAnswer;
using tarvio::test::FakeCloud;
using tarvio::test::Repeat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every endpoint in the fixture points here, so the manifest answer set by each test is the one
// the check reads.
constexpr const char* kManifestPath = "/tarvio-download/latest.json";
constexpr const char* kPackagePath = "/tarvio-download/tarvio-printer-1.0.10";
// The trusted comment that serve_update signs by default: product, manifest version and target,
// the exact form the updater demands of every signed comment.
constexpr const char* kRelease = "tarvio-printer 1.0.10 linux-x86_64";

// Copies each character into a byte, the form that SigningKey::sign and verify_minisign take.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// A program for this machine (a copy of /bin/false), or its first `size` bytes:
// enough for every check made before an install, where nothing runs it.
std::string program(std::size_t size = std::string::npos) {
    // With the default npos, or any size past the end, substr returns the whole file. The tests
    // that take 1000 bytes and expect "Some(1000)" therefore rely on /bin/false being at least
    // that long.
    return test::read_file("/bin/false").substr(0, size);
}

using tarvio::test::wait_until;

// The value of the reporting variable in an environment list, if there.
std::optional<std::string> report_fd_in(const std::vector<std::string>& environment) {
    // The "=" is part of the marker, so a variable whose name only begins with the same text is
    // not matched; the first matching entry wins and its text after "=" is returned.
    const std::string marker = std::string(kStartedFdVariable) + "=";
    for (const auto& entry : environment) {
        if (entry.starts_with(marker)) {
            return entry.substr(marker.size());
        }
    }
    // Absent variable: the fixture's exec hook then reports nothing, and the dying-program test
    // fails its expectation.
    return std::nullopt;
}

// Values are spliced in raw, without JSON escaping, so a url holding the two characters backslash
// and n becomes a newline once the updater decodes the JSON. Only the "linux-x86_64" platform is
// listed, the target this build looks up.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
    return R"({"version": ")" + version +
           R"(", "notes": "fixes", "pub_date": "2025-03-01T12:00:00Z",)" +
           R"( "platforms": {"linux-x86_64": {"url": ")" + url + R"(", "signature": ")" +
           signature + R"("}}})";
}

// A parse error fails the test without stopping it and yields nullptr, so the config simply has no
// roots; the streamed error text is only evaluated when the expectation fails.
std::shared_ptr<const net::RootStore> roots_of(const std::string& pem) {
    auto roots = net::RootStore::from_pem(pem);
    EXPECT_TRUE(roots) << roots.error().display();
    return roots ? *roots : nullptr;
}

// Only status and body; no Content-Type header is set, which the manifest cases evidently do not
// need.
FakeAnswer json(int status, std::string body) {
    return {.status = status, .body = std::move(body)};
}

// The body in writes of the pieces' sizes, with Content-Length or chunked without.
FakeAnswer package_answer(const std::vector<std::string>& pieces, bool content_length = true) {
    // Chunked only when Content-Length is left out. Each piece's size becomes one write, which
    // sets the progress lines: pieces of 600 and 400 bytes log "downloaded 600 from Some(1000)"
    // and then "downloaded 1000 from Some(1000)".
    FakeAnswer answer{.headers = {{"Content-Type", "application/octet-stream"}},
                      .chunked = !content_length};
    for (const auto& p : pieces) {
        answer.body += p;
        answer.pieces.push_back(p.size());
    }
    return answer;
}

// Members are built in declaration order before SetUp: key runs minisign first, dir comes before
// installed, which is derived from it, and capture collects every line logged during the whole
// test.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory, so copy_file never meets an existing file; the
    // ASSERT ends the test when the fake cloud cannot start.
    void SetUp() override {
        auto started = FakeCloud::start();
        ASSERT_TRUE(started) << started.error().display();
        cloud = std::move(*started);
        // /bin/true exits 0, unlike the /bin/false packages, so unchanged() and a run of the
        // installed file tell the previous program from a new one.
        fs::copy_file("/bin/true", installed);
        original = test::read_file(installed);
        config.endpoints = {cloud->origin() + kManifestPath};
        config.pubkey = key.public_key();
        // One patch below the 1.0.10 that serve_update offers by default, so that release counts
        // as newer.
        config.current_version = "1.0.9";
        config.roots = roots_of(cloud->ca_pem());
        config.executable = installed;
        config.arguments = {"tarvio-printer", "--minimized"};
        // Stands for the new program, which reports first thing that it runs.
        config.exec = [this](const fs::path& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
            // Every restart is recorded; tests expect none after a failure and exactly one per
            // install.
            exec_calls.emplace_back(path, args);
            if (auto fd = report_fd_in(environment)) {
                // This report is what lets the install remove the previous executable; without it
                // previous_gone() would never become true.
                report_update_started(*fd);
            }
            return Expected<void>();
        };
    }

    // The fake cloud's origin is https, which the plain-http test rewrites.
    std::string package_url() const { return cloud->origin() + kPackagePath; }

    // The answer to every later request for the path, until the next one.
    void answer(const std::string& path, FakeAnswer a) {
        cloud->respond("GET", path, std::move(a), Repeat::Yes);
    }

    // Serves `package` (in the given pieces) signed with `signer` as `comment`,
    // under a manifest for `version`.
    void serve_update(const std::vector<std::string>& pieces, const test::SigningKey& signer,
                      bool content_length = true, const std::string& version = "1.0.10",
                      const std::string& comment = kRelease) {
        // The signature covers the concatenated pieces, the whole body the client reassembles, not
        // any single write.
        std::string whole;
        for (const auto& p : pieces) {
            whole += p;
        }
        answer(kManifestPath,
               json(200,
                    manifest(version, package_url(),
                             signer.sign(bytes(whole), test::SignatureForm::Prehashed, comment))));
        answer(kPackagePath, package_answer(pieces, content_length));
    }

    // Counts every request for the package path that the cloud has recorded, which shows whether a
    // second check downloaded again.
    std::size_t package_downloads() const {
        const auto requests = cloud->requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == kPackagePath; }));
    }
    // Once an install's start has been reported, the previous executable goes.
    bool previous_gone() const {
        // The removal may happen after run_update_check has returned, so the path is polled with
        // wait_until rather than checked once.
        return wait_until([&] { return !fs::exists(previous_executable_path(installed)); });
    }

    std::vector<std::string> messages() const { return capture.messages(); }
    bool package_requested() const { return package_downloads() > 0; }
    // Compares the bytes now on disk with those read in SetUp, or with whatever a test put into
    // original.
    bool unchanged() const { return test::read_file(installed) == original; }
    // One entry means only the executable; after an install there are two, the executable and its
    // installed-version record.
    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }

    // Set in SetUp; its origin and CA feed the config.
    std::unique_ptr<FakeCloud> cloud;
    // Its public key is the one config.pubkey trusts; tests sign with another SigningKey to get a
    // foreign key.
    test::SigningKey key;
    tarvio::test::TempDir dir;
    fs::path installed = dir / "tarvio-printer";
    std::string original;
    UpdaterConfig config;
    std::vector<std::pair<fs::path, std::vector<std::string>>> exec_calls;
    // Lives for the whole test; cases that need their own lines open a narrower log::Capture.
    log::Capture capture;
};

TEST_F(UpdateCheckTest, NothingNewerMeansNothingAfterTheFirstLine) {
    // Three answers that all mean no update: the same version, a pre-release of the running
    // version, which ranks below it, and 204 with an empty body.
    struct Case {
        const char* name;
        FakeAnswer answer;
    } cases[] = {
        {"equal version", json(200, manifest("1.0.9", package_url(), "c2ln"))},
        {"lower version", json(200, manifest("1.0.9-beta", package_url(), "c2ln"))},
        {"no content", json(204, "")},
    };
    // Each case has its own Capture, so only that case's lines are compared; the fixture's capture
    // keeps them all.
    for (const auto& c : cases) {
        log::Capture lines;
        answer(kManifestPath, c.answer);
        run_update_check(config);
        EXPECT_THAT(lines.messages(), ElementsAre("checking for updates...")) << c.name;
    }
    // Checked once after every case: none of them fetched the package, replaced the file or
    // restarted.
    EXPECT_FALSE(package_requested());
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, PiecesWithContentLengthThenInstallAndRestart) {
    const std::string package = program(1000);
    // Splitting at 600 yields the two progress lines at 600 and 1000 bytes.
    const std::string first = package.substr(0, 600), second = package.substr(600);
    serve_update({first, second}, key);

    Runtime runtime;  // as the shell runs it: its own task, without a label
    runtime.spawn([&] { run_update_check(config); });
    // Returns once the spawned check has finished, so everything below reads a completed run.
    ASSERT_TRUE(runtime.wait_idle());

    EXPECT_THAT(messages(), ElementsAre("checking for updates...", "downloaded 600 from Some(1000)",
                                        "downloaded 1000 from Some(1000)", "download finished",
                                        "update installed"));
    // Every line, logged from inside the runtime's task, must carry the INFO level and that task's
    // label.
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line, ::testing::HasSubstr("[tarvio_print][INFO][main/tarvio-runtime] "));
    }
    // The installed file is exactly the two pieces joined.
    EXPECT_EQ(test::read_file(installed), first + second);
    // The install leaves the new file executable by its owner.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(previous_gone()) << "the new program has reported that it runs";
    // The record holds the installed version followed by a newline.
    EXPECT_EQ(test::read_file(installed_version_path(installed)), "1.0.10\n");
    EXPECT_EQ(files_in_dir(), 2u) << "the executable and the installed version, nothing else";
    ASSERT_EQ(exec_calls.size(), 1u);
    EXPECT_EQ(exec_calls[0].first, installed);
    EXPECT_THAT(exec_calls[0].second, ElementsAre("tarvio-printer", "--minimized"));

    // The cloud saw the manifest request and then the package request.
    test::expect_manifest_then_package(cloud->requests(), kManifestPath, kPackagePath);
}

TEST_F(UpdateCheckTest, RunsBesideTheCloudClientOnTheSameRoots) {
    serve_update({program(600), program(1000).substr(600)}, key);
    auto client = cloud::build_cloud_client(cloud->origin(), config.roots);
    ASSERT_TRUE(client) << client.error().display();

    // Polls all the while the check runs, each on a TLS connection of its own.
    std::atomic<bool> checked = false;
    // Written only by the polling thread and read only after join, so no lock is needed.
    std::vector<std::uint16_t> statuses;
    std::thread polls([&] {
        while (!checked) {
            auto answer = cloud::poll_jobs(*client, std::nullopt);
            // A failed poll is stored as 0, so any failure breaks the all-200 comparison below.
            statuses.push_back(answer ? answer->status : 0);
        }
    });
    run_update_check(config);
    // The flag is set only after the check returns, and the join comes before statuses is read.
    checked = true;
    polls.join();

    EXPECT_EQ(messages().back(), "update installed");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses, std::vector<std::uint16_t>(statuses.size(), 200));
}

TEST_F(UpdateCheckTest, WithoutContentLengthTheTotalIsNone) {
    // A real program as the package, so the installed file is shown to run.
    const std::string whole = program();
    // Two halves sent chunked, so the client never learns the total.
    const std::size_t half = whole.size() / 2;
    serve_update({whole.substr(0, half), whole.substr(half)}, key, /*content_length=*/false);
    config.pubkey = key.public_key();

    run_update_check(config);

    const auto lines = messages();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "checking for updates...");
    // Every line between the first and the last three is a progress line, each reporting None as
    // its total.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_THAT(lines[i], ::testing::MatchesRegex("downloaded [0-9]+ from None"));
    }
    // The final progress line counts the whole program, for example 14000 bytes for a 14000-byte
    // /bin/false.
    EXPECT_EQ(lines[lines.size() - 3], "downloaded " + std::to_string(whole.size()) + " from None");
    EXPECT_EQ(lines[lines.size() - 2], "download finished");
    EXPECT_EQ(lines.back(), "update installed");
    // The installed copy of /bin/false exits 1, which shows it runs as a program and is not
    // /bin/true, which exits 0.
    EXPECT_EQ(test::run_program({installed.string()}), 1);
    EXPECT_EQ(exec_calls.size(), 1u);
}

TEST_F(UpdateCheckTest, LegacySignatureIsAccepted) {
    const std::string package = program();
    // Signed in the legacy form, unlike serve_update, which always signs prehashed.
    answer(kManifestPath,
           json(200, manifest("1.0.10", package_url(),
                              key.sign(bytes(package), test::SignatureForm::Legacy, kRelease))));
    answer(kPackagePath, package_answer({package}));
    run_update_check(config);
    EXPECT_EQ(messages().back(), "update installed");
    EXPECT_EQ(test::read_file(installed), package);
}

TEST_F(UpdateCheckTest, PackageSignedWithAnotherKeyIsNeverInstalled) {
    test::SigningKey other;
    // Signed by a key the config does not trust; the download finishes before the signature is
    // checked, hence the progress lines.
    serve_update({program(600), program(1000).substr(600)}, other);

    run_update_check(config);

    EXPECT_THAT(messages(),
                ElementsAre("checking for updates...", "downloaded 600 from Some(1000)",
                            "downloaded 1000 from Some(1000)", "download finished",
                            "updater failed: Signature(the signature was made with another key "
                            "(key ids differ))"));
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    // Only the executable remains: no installed-version record and no previous copy.
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, FailuresEndInOneLine) {
    const std::string url = package_url();
    // Every case fails at the manifest, before any package request or signature check.
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::vector<std::string> expected;  // after "checking for updates..."
    } cases[] = {
        {"server error",
         json(500, "{}"),
         {"update endpoint did not respond with a successful status code",
          "updater failed: ReleaseNotFound"}},
        {"not found",
         json(404, ""),
         {"update endpoint did not respond with a successful status code",
          "updater failed: ReleaseNotFound"}},
        {"missing url",
         json(200, R"({"version": "1.0.10", "signature": "c2ln"})"),
         {"failed to deserialize update response: the `url` field was not set on the updater "
          "response",
          "updater failed: Deserialize(the `url` field was not set on the updater response)"}},
        {"missing signature",
         json(200, R"({"version": "1.0.10", "url": ")" + url + R"("})"),
         {"failed to deserialize update response: the `signature` field was not set on the "
          "updater response",
          "updater failed: Deserialize(the `signature` field was not set on the updater "
          "response)"}},
        {"bad pub_date",
         json(200, R"({"version": "1.0.10", "pub_date": "2025-02-30T00:00:00Z", "url": ")" + url +
                       R"(", "signature": "c2ln"})"),
         {"failed to deserialize update response: invalid value for `pub_date`: day out of range",
          "updater failed: Deserialize(invalid value for `pub_date`: day out of range)"}},
        {"no package for the target",
         json(200, R"({"version": "1.0.10", "platforms": {"windows-x86_64": {"url": ")" + url +
                       R"(", "signature": "c2ln"}}})"),
         {"updater failed: TargetNotFound(linux-x86_64)"}},
        {"not json",
         json(200, "<html>"),
         {"failed to deserialize update response: the body is not valid JSON",
          "updater failed: Deserialize(the body is not valid JSON)"}},
    };
    for (const auto& c : cases) {
        log::Capture lines;
        answer(kManifestPath, c.answer);
        run_update_check(config);
        std::vector<std::string> expected = {"checking for updates..."};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_THAT(lines.messages(), ElementsAreArray(expected)) << c.name;
        // The updater's own lines carry its own target, the task's the application's.
        for (const auto& line : lines.lines()) {
            const bool own = line.find("] updater failed: ") != std::string::npos ||
                             line.find("] checking for updates...") != std::string::npos;
            EXPECT_THAT(line,
                        ::testing::HasSubstr(own ? "[tarvio_print]" : "[tarvio_print::updater]"))
                << c.name;
        }
    }
    // Checked after all the cases together.
    EXPECT_FALSE(package_requested());
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, PackageAddressFailing) {
    // The signature in this manifest is never verified, because the package request fails first.
    answer(kManifestPath, json(200, manifest("1.0.10", package_url(), "c2ln")));
    answer(kPackagePath,
           {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "gone"});
    run_update_check(config);
    EXPECT_THAT(
        messages(),
        ElementsAre("checking for updates...",
                    "updater failed: Download(the package address answered with status 404)"));
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
}

TEST_F(UpdateCheckTest, PackageOverPlainHttpIsRefused) {
    std::string url = package_url();
    // Replaces the first five characters, "https", with "http".
    url.replace(0, std::string_view("https").size(), "http");
    answer(kManifestPath, json(200, manifest("1.0.10", url, "c2ln")));
    run_update_check(config);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1],
                ::testing::StartsWith("updater failed: Download(request to " + url + " failed: "));
    // The client's message shows the scheme was rejected before any connection was made.
    EXPECT_THAT(lines[1], ::testing::HasSubstr("Unsupported protocol")) << "refused, not tried";
}

TEST_F(UpdateCheckTest, TheManifestsTextsReachTheLogBoundedAndOnOneLine) {
    // The url is over 100 KiB long and ends in a backslash-n followed by text shaped like a log
    // line; decoded from JSON it would start a forged line in an unguarded log.
    const std::string url = package_url() + std::string(100 * 1024, 'A') +
                            R"(\n[2026-01-01][00:00:00][tarvio_print][INFO][main/main] forged)";
    answer(kManifestPath, json(200, manifest("1.0.10", url, "c2ln")));
    run_update_check(config);
    // The failure that quotes the url is shortened, marked with "… [cut: ".
    EXPECT_THAT(messages(),
                ::testing::Contains(::testing::AllOf(::testing::StartsWith("updater failed: "),
                                                     ::testing::HasSubstr("… [cut: "))));
    for (const auto& line : capture.lines()) {
        // Each captured line stays under four times the excerpt limit and holds no carriage return
        // or line feed, so the forged text cannot start a line of its own.
        EXPECT_LT(line.size(), 4 * log::kMaxExcerptBytes) << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_EQ(test::read_file(installed), original);
}

TEST_F(UpdateCheckTest, DownloadCutOffIsAFailureBeforeVerification) {
    const std::string whole = program(1000);
    answer(kManifestPath, json(200, manifest("1.0.10", package_url(), key.sign(bytes(whole)))));
    answer(kPackagePath, {.headers = {{"Content-Type", "application/octet-stream"}},
                          .body = whole,
                          .stall = true});  // half the body, then the connection ends

    // Runs on its own thread because the server holds the rest of the body until this thread
    // releases it.
    std::thread check([&] { run_update_check(config); });
    // The server holds the rest back until released; release it once the first half
    // has arrived, so the connection ends mid-body.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the first progress line, but at most 10 seconds; after that the release happens
    // anyway, so join cannot hang.
    while (messages().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cloud->release_stalled();
    check.join();

    const auto lines = messages();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "checking for updates...");
    // Half of the 1000-byte body arrived before the connection ended.
    EXPECT_EQ(lines[1], "downloaded 500 from Some(1000)");
    EXPECT_THAT(lines[2], ::testing::StartsWith("updater failed: Download(request to " +
                                                package_url() + " failed: "));
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, PackageBeyondItsLimitStopsTheDownload) {
    // 65536 bytes, the figure the expected message quotes.
    config.max_package_bytes = 64 * 1024;
    // 16 KiB repeated without end for the second case; only this piece is signed, but the limit
    // fails the download before any verification.
    const std::string piece(16 * 1024, 'x');
    const struct {
        const char* name;
        FakeAnswer answer;
    } cases[] = {
        {"one byte too long", package_answer({std::string(64 * 1024 + 1, 'x')})},
        {"never ending",
         {.headers = {{"Content-Type", "application/octet-stream"}},
          .body = piece,
          .endless = true}},
    };
    // The same failure line is expected whether the size is announced by Content-Length or the
    // body just never ends.
    for (const auto& c : cases) {
        log::Capture lines;
        answer(kManifestPath, json(200, manifest("1.0.10", package_url(), key.sign(bytes(piece)))));
        answer(kPackagePath, c.answer);
        run_update_check(config);
        ASSERT_FALSE(lines.messages().empty());
        EXPECT_EQ(lines.messages().back(),
                  "updater failed: Download(request to " + package_url() +
                      " failed: the answer's body is larger than the limit of 65536 bytes)")
            << c.name;
    }
    EXPECT_EQ(test::read_file(installed), original);
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, ManifestBeyondItsLimitIsNotRead) {
    // The notes alone fill the limit, so the JSON around them pushes the body past it.
    std::string notes(kMaxManifestBytes, 'n');
    answer(kManifestPath,
           json(200, R"({"version": "1.0.10", "notes": ")" + notes + R"(", "url": ")" +
                         package_url() + R"(", "signature": "c2ln"})"));
    run_update_check(config);
    // A failed manifest request is logged twice: once as the failed check and once inside the
    // Request error.
    const std::string failed = "request to " + cloud->origin() + kManifestPath +
                               " failed: the answer's body is larger than the limit of " +
                               std::to_string(kMaxManifestBytes) + " bytes";
    EXPECT_THAT(messages(),
                ElementsAre("checking for updates...", "failed to check for updates: " + failed,
                            "updater failed: Request(" + failed + ")"));
    EXPECT_FALSE(package_requested());
}

TEST_F(UpdateCheckTest, ServiceNotSignedByTheTrustedRootsIsRefused) {
    // The system bundle does not include the fake cloud's CA, so the TLS handshake fails.
    config.roots = roots_of(test::read_file("/etc/ssl/certs/ca-certificates.crt"));
    answer(kManifestPath, json(200, manifest("1.0.10", package_url(), "c2ln")));
    run_update_check(config);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("failed to check for updates: request to " +
                                                cloud->origin() + kManifestPath + " failed: "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("updater failed: Request(request to "));
    // No request got past the handshake, so the cloud recorded none.
    EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(UpdateCheckTest, PlaceholdersInTheEndpointAreFilled) {
    // Placeholders written literally and percent-encoded in upper and lower case; all three are
    // filled.
    config.endpoints = {cloud->origin() + kManifestPath +
                        "?v={{current_version}}&t=%7B%7Btarget%7D%7D&a=%7b%7barch%7d%7d"};
    answer(kManifestPath, json(204, ""));
    run_update_check(config);
    ASSERT_EQ(cloud->requests().size(), 1u);
    // The request target is path plus query: current_version becomes 1.0.9, target becomes linux
    // and arch becomes x86_64.
    EXPECT_EQ(cloud->requests()[0].target,
              std::string(kManifestPath) + "?v=1.0.9&t=linux&a=x86_64");
}

TEST_F(UpdateCheckTest, NoEndpointIsAnError) {
    // With no endpoint the check fails before any request.
    config.endpoints.clear();
    run_update_check(config);
    EXPECT_THAT(messages(),
                ElementsAre("checking for updates...", "updater failed: EmptyEndpoints"));
}

TEST_F(UpdateCheckTest, TheSignedCommentMustNameTheManifestsVersionAndThisTarget) {
    // Every case signs validly with the trusted key, but its comment differs from "tarvio-printer
    // <manifest version> linux-x86_64", which alone is accepted.
    struct Case {
        const char* name;
        std::string version;  // in the manifest
        std::string comment;  // signed with the package
    } cases[] = {
        // A validly signed older build served as a newer release: the restart loop.
        {"an old build replayed as new", "9.9.9", "tarvio-printer 1.0.9 linux-x86_64"},
        {"another target", "1.0.10", "tarvio-printer 1.0.10 windows-x86_64"},
        {"no target", "1.0.10", "tarvio-printer 1.0.10"},
        {"another product", "1.0.10", "other-printer 1.0.10 linux-x86_64"},
        {"more after the target", "1.0.10", "tarvio-printer 1.0.10 linux-x86_64 beta"},
        {"a pre-release of the version", "1.0.10", "tarvio-printer 1.0.10-rc.1 linux-x86_64"},
        {"minisign's own comment", "1.0.10",
         "timestamp:1767225600\tfile:tarvio-printer\tprehashed"},
    };
    for (const auto& c : cases) {
        log::Capture lines;
        cloud->reset();
        // Serves the whole program under the case's manifest version, signed with the case's
        // comment.
        serve_update({program()}, key, true, c.version, c.comment);
        run_update_check(config);
        ASSERT_FALSE(lines.messages().empty()) << c.name;
        EXPECT_EQ(lines.messages().back(),
                  "updater failed: Signature(the signed trusted comment is not \"tarvio-printer " +
                      c.version + " linux-x86_64\")")
            << c.name;
    }

    // The old build's signature with its comment rewritten to name the new version:
    // the comment is signed too.
    const std::string package = program();
    // Decodes the .minisig file to text so its trusted comment can be edited.
    std::string file = test::unbase64(key.sign(bytes(package), test::SignatureForm::Prehashed,
                                               "tarvio-printer 1.0.9 linux-x86_64"));
    // Finds the version inside the trusted comment; "9.9.9" has the same length as "1.0.9", so
    // nothing else in the file shifts.
    const std::size_t at = file.find("1.0.9 linux");
    ASSERT_NE(at, std::string::npos);
    file.replace(at, std::string_view("1.0.9").size(), "9.9.9");
    cloud->reset();
    answer(kManifestPath, json(200, manifest("9.9.9", package_url(), test::base64(file))));
    answer(kPackagePath, package_answer({package}));
    run_update_check(config);
    // The global signature covers the trusted comment, so the edited file fails there rather than
    // on the comment's text.
    EXPECT_EQ(messages().back(),
              "updater failed: Signature(the global signature does not match the trusted comment)");

    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, ASignedPackageThatIsNotAProgramIsNeverInstalled) {
    // A shell script: validly signed, but a check before install rejects anything that is not an
    // ELF file.
    const std::string text = "#!/bin/sh\necho this is not the program\n";
    serve_update({text}, key);
    run_update_check(config);
    EXPECT_EQ(messages().back(),
              "updater failed: Install(the package is not a program for this machine: it is not "
              "an ELF file)");
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

TEST_F(UpdateCheckTest, OneVersionIsNeverInstalledTwiceInARow) {
    // Signed as 1.0.10, but (as the running version below says) the program is
    // still 1.0.9: every start would install it again.
    serve_update({program()}, key);
    run_update_check(config);
    ASSERT_EQ(messages().back(), "update installed");
    // The first install must be complete, previous copy removed, before the second check starts.
    ASSERT_TRUE(previous_gone());

    log::Capture second;
    // The record says 1.0.10 while the config still claims 1.0.9, so the same release is refused
    // before any download.
    run_update_check(config);
    EXPECT_THAT(second.messages(),
                ElementsAre("checking for updates...",
                            "updater failed: AlreadyInstalled(1.0.10 was installed before, but "
                            "1.0.9 runs: it is not installed twice in a row)"));
    EXPECT_EQ(package_downloads(), 1u) << "not even downloaded again";
    EXPECT_EQ(exec_calls.size(), 1u);

    // The next release is installed as usual.
    cloud->reset();
    // A version other than the recorded one installs as usual and replaces the record.
    serve_update({program()}, key, true, "1.0.11", "tarvio-printer 1.0.11 linux-x86_64");
    run_update_check(config);
    EXPECT_EQ(messages().back(), "update installed");
    EXPECT_EQ(test::read_file(installed_version_path(installed)), "1.0.11\n");
    EXPECT_EQ(exec_calls.size(), 2u);
}

TEST_F(UpdateCheckTest, AnExecThatFailsPutsThePreviousExecutableBack) {
    serve_update({program()}, key);
    config.exec = [this](const fs::path& path, const std::vector<std::string>& args,
                         const std::vector<std::string>&) {
        exec_calls.emplace_back(path, args);
        // The hook fails the way an unrunnable file would, with the errno and a "starting <path>"
        // context.
        return Expected<void>(
            Error("Exec format error", ENOEXEC).context("starting " + path.string()));
    };
    run_update_check(config);

    EXPECT_EQ(messages().back(),
              "updater failed: Restart(the previous executable was put back: "
              "starting " +
                  installed.string() + ": Exec format error)");
    EXPECT_EQ(exec_calls.size(), 1u);
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    // /bin/true is back in place, so it exits 0.
    EXPECT_EQ(test::run_program({installed.string()}), 0) << "the previous program runs";
    // The restored executable took the previous copy's place; no extra file remains.
    EXPECT_FALSE(fs::exists(previous_executable_path(installed)));
    // Remembered, so the next start does not try it again.
    EXPECT_EQ(test::read_file(installed_version_path(installed)), "1.0.10\n");
}

TEST_F(UpdateCheckTest, ANewProgramThatEndsBeforeItReportsIsReplacedByThePreviousOne) {
    serve_update({program()}, key);
    // The new process dies before its main: the reporting socket closes unused.
    const fs::path started = dir / "previous-started";
    // If the previous program is restarted with these arguments, /bin/sh creates the marker file,
    // which shows the arguments were kept.
    config.arguments = {"/bin/sh", "-c", "touch " + started.string()};
    fs::remove(installed);
    fs::copy_file("/bin/sh", installed);
    // The installed program is now /bin/sh, so unchanged() compares against it.
    original = test::read_file(installed);
    config.exec = [this](const fs::path& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
        exec_calls.emplace_back(path, args);
        const auto fd = report_fd_in(environment);
        EXPECT_TRUE(fd.has_value());
        if (fd) {
            ::close(std::stoi(*fd));
        }
        return Expected<void>();
    };
    run_update_check(config);

    // The check still reports success; putting the previous program back happens afterwards, hence
    // the wait below.
    EXPECT_EQ(messages().back(), "update installed");
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }))
        << "the previous program is started again, with the same arguments";
    EXPECT_TRUE(unchanged()) << "the installed executable is the original";
    EXPECT_FALSE(fs::exists(previous_executable_path(installed)));
}

TEST(ProductUpdater, BuildSettings) {
    const auto roots = roots_of(std::string(build::root_certificates()));
    const UpdaterConfig config =
        product_updater_config("https://cloud.example.test", roots, {"tarvio-printer"});
    EXPECT_THAT(config.endpoints,
                ElementsAre("https://cloud.example.test/tarvio-download/latest.json"));
    EXPECT_EQ(config.current_version, "1.0.9");
    EXPECT_EQ(config.target_key(), "linux-x86_64");
    EXPECT_EQ(config.roots, roots);
    // The executable is this process's own file as /proc/self/exe names it.
    EXPECT_EQ(config.executable, fs::read_symlink("/proc/self/exe"));
    // The committed key is a well-formed minisign key: a test key's signature
    // fails on the key id, not on the key's form.
    EXPECT_EQ(config.pubkey.size(), 152u);
    test::SigningKey key;
    // Verifies a test key's signature against the committed key; the error must come from the key
    // ids, not from the key's form.
    auto r = verify_minisign(config.pubkey, key.sign(bytes("x")), bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the signature was made with another key (key ids differ)");
}

TEST(ProductUpdater, ExecFailureIsReported) {
    tarvio::test::TempDir dir;
    // Starting a file that does not exist fails with the "starting <path>" context and the
    // system's error text.
    auto r = exec_program(dir / "missing", {"tarvio-printer"}, current_environment());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "starting " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarvio::update
