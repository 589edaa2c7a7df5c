/*
 * Drives run_update_check end to end against a fake HTTPS update server. The fixture copies a
 * harmless program into a temporary directory as the installed executable and points the config at
 * the server's manifest path. It also replaces exec with a recorder, so a successful update shows
 * up as one recorded restart rather than a real one. Each test sets the manifest and package
 * answers, runs the check, then asserts on the captured log messages, the installed file's bytes
 * and permissions, the requests the server saw and the recorded exec calls. A signing key made per
 * fixture signs the packages, and its public key is the one the config trusts.
 */
#include "app/update/update_check.h"

#include "app/update/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/task.h"
#include "fake_update_server.h"
#include "signing.h"
#include "support/temp_dir.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kManifestPath = "/tarvio-download/latest.json";
constexpr const char* kPackagePath = "/tarvio-download/tarvio-printer-1.0.10";

// Copies each char of the text into one byte, with no terminator, giving the form that signing and
// verify_minisign take.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The only platform entry is linux-x86_64, the key the successful tests rely on the updater
// looking up on this host. Version, url and signature are spliced in without escaping, so callers
// must pass text with no quotes or backslashes.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
    return R"({"version": ")" + version +
           R"(", "notes": "fixes", "pub_date": "2025-03-01T12:00:00Z",)" +
           R"( "platforms": {"linux-x86_64": {"url": ")" + url + R"(", "signature": ")" +
           signature + R"("}}})";
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so server, key and dir exist before this body runs,
    // and installed, declared after dir, already names a path inside it.
    UpdateCheckTest() {
        // copy_file without options throws if the target already exists, so the installed path
        // must start out empty.
        fs::copy_file("/bin/true", installed);
        original = test::read_file(installed);
        config.endpoints = {server.origin() + kManifestPath};
        config.pubkey = key.public_key();
        // One patch step below the 1.0.10 that serve_update offers, so a served update is always
        // newer, while the first test's cases serve an equal or a lower version.
        config.current_version = "1.0.9";
        config.root_certificates = server.root_certificates();
        config.executable = installed;
        config.arguments = {"tarvio-printer", "--minimized"};
        // Only records the program and arguments and reports success, so the test process is never
        // replaced and restarts are counted through exec_calls.
        config.exec = [this](const fs::path& program, const std::vector<std::string>& args) {
            exec_calls.emplace_back(program, args);
            return Expected<void>();
        };
    }

    std::string package_url() const { return server.origin() + kPackagePath; }

    // Serves `package` (in the given pieces) signed with `signer`, under a manifest
    // for 1.0.10.
    void serve_update(const std::vector<std::string>& pieces, const test::SigningKey& signer,
                      bool content_length = true) {
        // The signature is made over the concatenation of every piece, because the updater
        // verifies the whole downloaded package rather than each piece.
        std::string whole;
        for (const auto& p : pieces) {
            whole += p;
        }
        server.answer(kManifestPath,
                      Answer{200, {manifest("1.0.10", package_url(), signer.sign(bytes(whole)))}});
        // Each piece is sent separately, so progress lines follow the piece boundaries. With
        // content_length false the header is left out and the total is unknown.
        server.answer(kPackagePath,
                      Answer{200, pieces, content_length, "application/octet-stream"});
    }

    std::vector<std::string> messages() const { return capture.messages(); }
    // True if any recorded request asked for exactly the package path. Used to prove that a failed
    // or skipped check never started a download.
    bool package_requested() const {
        for (const auto& r : server.requests()) {
            if (r.path == kPackagePath) {
                return true;
            }
        }
        return false;
    }
    // Counts the entries in the temporary directory. A count of 1 means only the installed program
    // is there, so no downloaded or temporary file was left behind.
    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }

    test::FakeUpdateServer server;
    test::SigningKey key;
    tarvio::test::TempDir dir;
    fs::path installed = dir / "tarvio-printer";
    std::string original;
    UpdaterConfig config;
    // One entry per restart request, as (program, arguments), appended by the config.exec lambda.
    std::vector<std::pair<fs::path, std::vector<std::string>>> exec_calls;
    // Declared last, so it is built after the other members and collects every log line the test
    // produces.
    log::Capture capture;
};

// Each case answers the manifest in its own way. A new Capture per iteration holds only that run's
// lines, while messages() would gather all three runs.
TEST_F(UpdateCheckTest, NothingNewerMeansNothingAfterTheFirstLine) {
    struct Case {
        const char* name;
        Answer answer;
    } cases[] = {
        {"equal version", Answer{200, {manifest("1.0.9", package_url(), "c2ln")}}},
        {"lower version", Answer{200, {manifest("1.0.9-beta", package_url(), "c2ln")}}},
        {"no content", Answer{204, {}}},
    };
    for (const auto& c : cases) {
        log::Capture lines;
        server.answer(kManifestPath, c.answer);
        run_update_check(config);
        EXPECT_THAT(lines.messages(), ElementsAre("checking for updates...")) << c.name;
    }
    // Checked once after all cases: none of them may fetch the package, touch the installed file
    // or restart.
    EXPECT_FALSE(package_requested());
    EXPECT_EQ(test::read_file(installed), original);
    EXPECT_TRUE(exec_calls.empty());
}

// 600 + 400 = 1000 bytes arrive in two pieces. Progress reports the running total against the
// Content-Length: 600 of Some(1000), then 1000 of Some(1000).
TEST_F(UpdateCheckTest, PiecesWithContentLengthThenInstallAndRestart) {
    const std::string first(600, 'a'), second(400, 'b');
    serve_update({first, second}, key);

    Runtime runtime;  // as the shell runs it: its own task, without a label
    // The check runs as a spawned task, and wait_idle returning true means it has finished. An
    // unlabelled task's lines carry the main label together with the runtime's name.
    runtime.spawn([&] { run_update_check(config); });
    ASSERT_TRUE(runtime.wait_idle());

    EXPECT_THAT(messages(), ElementsAre("checking for updates...", "downloaded 600 from Some(1000)",
                                        "downloaded 1000 from Some(1000)", "download finished",
                                        "update installed"));
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line, ::testing::HasSubstr("[tarvio_print][INFO][main/tarvio-runtime] "));
    }
    // The file at the same path now holds exactly the package bytes and keeps its owner execute
    // bit.
    EXPECT_EQ(test::read_file(installed), first + second);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(files_in_dir(), 1u);
    ASSERT_EQ(exec_calls.size(), 1u);
    EXPECT_EQ(exec_calls[0].first, installed);
    EXPECT_THAT(exec_calls[0].second, ElementsAre("tarvio-printer", "--minimized"));

    // Exactly two requests in order, manifest then package, each with its own Accept type and both
    // with the updater's User-Agent.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kManifestPath);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].path, kPackagePath);
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), kUpdaterUserAgent);
    }
}

// Without Content-Length the total prints as None. How reads split decides how many progress lines
// appear, so only their form, the final running total and the two closing lines are fixed.
TEST_F(UpdateCheckTest, WithoutContentLengthTheTotalIsNone) {
    // A real program as the package, so the installed file is shown to run.
    const std::string program = test::read_file("/bin/false");
    // /bin/false is split in two halves, the second taking the odd byte if there is one, so the
    // update replaces /bin/true with a program that exits with 1.
    const std::size_t half = program.size() / 2;
    serve_update({program.substr(0, half), program.substr(half)}, key, /*content_length=*/false);
    config.pubkey = key.public_key();

    run_update_check(config);

    const auto lines = messages();
    // Five lines mean at least two progress lines besides the first line and the two closing ones.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "checking for updates...");
    // Walks indexes 1 through size-3, every progress line. The last of them is also checked below
    // for its exact total.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_THAT(lines[i], ::testing::MatchesRegex("downloaded [0-9]+ from None"));
    }
    EXPECT_EQ(lines[lines.size() - 3],
              "downloaded " + std::to_string(program.size()) + " from None");
    EXPECT_EQ(lines[lines.size() - 2], "download finished");
    EXPECT_EQ(lines.back(), "update installed");
    // Running the installed file returns 1, the exit status of false, which shows that the written
    // bytes form a working executable.
    EXPECT_EQ(test::run_program({installed.string()}), 1);
    EXPECT_EQ(exec_calls.size(), 1u);
}

TEST_F(UpdateCheckTest, LegacySignatureIsAccepted) {
    const std::string package(100, 'x');
    // The manifest is built by hand because serve_update always signs in the default form. Here
    // the legacy form must verify against the same public key.
    server.answer(kManifestPath,
                  Answer{200,
                         {manifest("1.0.10", package_url(),
                                   key.sign(bytes(package), test::SignatureForm::Legacy))}});
    server.answer(kPackagePath, Answer{200, {package}, true, "application/octet-stream"});
    run_update_check(config);
    EXPECT_EQ(messages().back(), "update installed");
    EXPECT_EQ(test::read_file(installed), package);
}

// The whole package downloads before verification, so the progress lines still appear.
// Verification then fails on the key id, leaving the file, the directory and the exec calls
// untouched.
TEST_F(UpdateCheckTest, PackageSignedWithAnotherKeyIsNeverInstalled) {
    test::SigningKey other;
    serve_update({std::string(600, 'a'), std::string(400, 'b')}, other);

    run_update_check(config);

    EXPECT_THAT(messages(),
                ElementsAre("checking for updates...", "downloaded 600 from Some(1000)",
                            "downloaded 1000 from Some(1000)", "download finished",
                            "updater failed: Signature(the signature was made with another key "
                            "(key ids differ))"));
    EXPECT_EQ(test::read_file(installed), original);
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_TRUE(exec_calls.empty());
}

// Every manifest failure logs the shared first line, an optional detail line and exactly one
// "updater failed" line. None of them fetches the package.
TEST_F(UpdateCheckTest, FailuresEndInOneLine) {
    const std::string url = package_url();
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> expected;  // after "checking for updates..."
    } cases[] = {
        {"server error",
         Answer{500, {"{}"}},
         {"update endpoint did not respond with a successful status code",
          "updater failed: ReleaseNotFound"}},
        {"not found",
         Answer{404, {}},
         {"update endpoint did not respond with a successful status code",
          "updater failed: ReleaseNotFound"}},
        {"missing url",
         Answer{200, {R"({"version": "1.0.10", "signature": "c2ln"})"}},
         {"failed to deserialize update response: the `url` field was not set on the updater "
          "response",
          "updater failed: Deserialize(the `url` field was not set on the updater response)"}},
        {"missing signature",
         Answer{200, {R"({"version": "1.0.10", "url": ")" + url + R"("})"}},
         {"failed to deserialize update response: the `signature` field was not set on the "
          "updater response",
          "updater failed: Deserialize(the `signature` field was not set on the updater "
          "response)"}},
        {"bad pub_date",
         Answer{200,
                {R"({"version": "1.0.10", "pub_date": "2025-02-30T00:00:00Z", "url": ")" + url +
                 R"(", "signature": "c2ln"})"}},
         {"failed to deserialize update response: invalid value for `pub_date`: day out of range",
          "updater failed: Deserialize(invalid value for `pub_date`: day out of range)"}},
        {"no package for the target",
         Answer{200,
                {R"({"version": "1.0.10", "platforms": {"windows-x86_64": {"url": ")" + url +
                 R"(", "signature": "c2ln"}}})"}},
         {"updater failed: TargetNotFound(linux-x86_64)"}},
        {"not json",
         Answer{200, {"<html>"}},
         {"failed to deserialize update response: the body is not valid JSON",
          "updater failed: Deserialize(the body is not valid JSON)"}},
    };
    for (const auto& c : cases) {
        log::Capture lines;
        server.answer(kManifestPath, c.answer);
        run_update_check(config);
        // Prepends the shared first line, so each case lists only the lines that follow it.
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
    EXPECT_FALSE(package_requested());
    EXPECT_EQ(test::read_file(installed), original);
    EXPECT_TRUE(exec_calls.empty());
}

// The manifest offers an update, but the package answers 404. The failure comes before any
// progress line, so the signature is never checked.
TEST_F(UpdateCheckTest, PackageAddressFailing) {
    server.answer(kManifestPath, Answer{200, {manifest("1.0.10", package_url(), "c2ln")}});
    server.answer(kPackagePath, Answer{404, {"gone"}, true, "text/plain"});
    run_update_check(config);
    EXPECT_THAT(
        messages(),
        ElementsAre("checking for updates...",
                    "updater failed: Download(the package address answered with status 404)"));
    EXPECT_EQ(test::read_file(installed), original);
}

// The system bundle does not hold the fake server's CA, so TLS fails. The end of the detail text
// is left open because it comes from the TLS library.
TEST_F(UpdateCheckTest, ServiceNotSignedByTheTrustedRootsIsRefused) {
    config.root_certificates = test::read_file("/etc/ssl/certs/ca-certificates.crt");
    server.answer(kManifestPath, Answer{200, {manifest("1.0.10", package_url(), "c2ln")}});
    run_update_check(config);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("failed to check for updates: request to " +
                                                server.origin() + kManifestPath + " failed: "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("updater failed: Request(request to "));
    // An empty request log shows that the refusal happened during the handshake, before the server
    // read any HTTP request.
    EXPECT_TRUE(server.requests().empty());
}

// Placeholders may be written raw or percent-encoded in either letter case. current_version,
// target and arch are each replaced, giving v=1.0.9, t=linux and a=x86_64.
TEST_F(UpdateCheckTest, PlaceholdersInTheEndpointAreFilled) {
    config.endpoints = {server.origin() + kManifestPath +
                        "?v={{current_version}}&t=%7B%7Btarget%7D%7D&a=%7b%7barch%7d%7d"};
    // A 204 ends the check after the manifest request, so exactly one request is recorded.
    server.answer(kManifestPath, Answer{204, {}});
    run_update_check(config);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, std::string(kManifestPath) + "?v=1.0.9&t=linux&a=x86_64");
}

// An empty endpoint list fails at once, with no detail line between the two.
TEST_F(UpdateCheckTest, NoEndpointIsAnError) {
    config.endpoints.clear();
    run_update_check(config);
    EXPECT_THAT(messages(),
                ElementsAre("checking for updates...", "updater failed: EmptyEndpoints"));
}

// The endpoint is the origin plus the manifest path, and the executable is the running test
// binary, read through /proc/self/exe.
TEST(ProductUpdater, BuildSettings) {
    const UpdaterConfig config =
        product_updater_config("https://cloud.example.test", "ROOTS", {"tarvio-printer"});
    EXPECT_THAT(config.endpoints,
                ElementsAre("https://cloud.example.test/tarvio-download/latest.json"));
    EXPECT_EQ(config.current_version, "1.0.9");
    EXPECT_EQ(config.target_key(), "linux-x86_64");
    EXPECT_EQ(config.root_certificates, "ROOTS");
    EXPECT_EQ(config.executable, fs::read_symlink("/proc/self/exe"));
    // The committed key is a well-formed minisign key: a test key's signature
    // fails on the key id, not on the key's form.
    EXPECT_EQ(config.pubkey.size(), 152u);
    test::SigningKey key;
    auto r = verify_minisign(config.pubkey, key.sign(bytes("x")), bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the signature was made with another key (key ids differ)");
}

// A path that does not exist yields an error naming the path and the system's error text, instead
// of replacing the process.
TEST(ProductUpdater, ExecFailureIsReported) {
    tarvio::test::TempDir dir;
    auto r = exec_program(dir / "missing", {"tarvio-printer"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "starting " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarvio::update
