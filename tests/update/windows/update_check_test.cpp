// The once-per-start update check on Windows, end to end under Wine: the fake
// cloud on loopback, over TLS with its own CA as the only trusted root, serves
// the manifest and the signed installer (make-signed-packages); the check
// downloads and verifies it and starts it in the program's place, and the
// installer replaces the installed stand-in (installation.h) and starts it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../updater_requests.h"
#include "common/build_settings.h"
#include "common/log.h"
#include "installation.h"
#include "net/http.h"
#include "support/trusted_cloud.h"
#include "update/update_check.h"
#include "update/version_record.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;
using namespace test;
using tarvio::test::Repeat;
using tarvio::test::TrustedCloud;

constexpr const char* kManifestPath = "/tarvio-download/latest.json";
constexpr const char* kPackagePath = "/tarvio-download/tarvio-printer-1.0.10-setup.exe";

std::string manifest(const std::string& target_key, const std::string& url,
                     const std::string& signature) {
    return R"({"version": "1.0.10", "notes": "fixes", "pub_date": "2025-03-01T12:00:00Z",)"
           R"( "platforms": {")" +
           target_key + R"(": {"url": ")" + url + R"(", "signature": ")" + signature + R"("}}})";
}

class WindowsUpdateCheckTest : public InstalledUpdaterTest {
protected:
    void SetUp() override {
        InstalledUpdaterTest::SetUp();
        auto started = TrustedCloud::start();
        ASSERT_TRUE(started) << started.error().display();
        service = std::move(*started);
        // As the program sets it up, with the test's service, roots and key.
        config.endpoints = {origin() + kManifestPath};
        config.roots = service.roots;
    }

    std::string origin() const { return service.cloud->origin(); }
    std::string package_url() const { return origin() + kPackagePath; }

    // The manifest names the package `file` (with its signature) at `url`, under
    // `target_key`.
    void serve(const std::string& file, const std::string& url,
               const std::string& target_key = "windows-x86_64") {
        service.cloud->respond(
            "GET", kManifestPath,
            {.body = manifest(target_key, url, read_file(fixture(file + ".sig")))}, Repeat::Yes);
        service.cloud->respond("GET", kPackagePath,
                               {.headers = {{"Content-Type", "application/octet-stream"}},
                                .body = read_file(fixture(file))},
                               Repeat::Yes);
    }

    std::size_t requests_for(const std::string& path) const {
        const auto requests = service.cloud->requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; }));
    }

    TrustedCloud service;
};

TEST_F(WindowsUpdateCheckTest, DownloadsVerifiesAndHandsOverToTheInstaller) {
    install_old();
    serve("new.exe", package_url());
    const std::string package = read_file(fixture("new.exe"));
    const std::string size = std::to_string(package.size());

    log::Capture capture;
    run_update_check(config);

    // The check's lines up to the download's end; then this process ends
    // (here: end_process, recorded) and the installer carries on.
    const auto lines = capture.messages();
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), "checking for updates...");
    // A line a piece, each with the bytes so far: more each time.
    std::size_t so_far = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string suffix = " from Some(" + size + ")";
        ASSERT_TRUE(lines[i].starts_with("downloaded ") && lines[i].ends_with(suffix)) << lines[i];
        const std::size_t count = std::stoul(lines[i].substr(11));
        EXPECT_GT(count, so_far) << lines[i];
        so_far = count;
    }
    EXPECT_EQ(lines[lines.size() - 2], "downloaded " + size + " from Some(" + size + ")");
    EXPECT_EQ(lines.back(), "download finished");
    expect_handed_over_to_1_0_10();
    expect_manifest_then_package(service.cloud->requests(), kManifestPath, kPackagePath);
}

TEST_F(WindowsUpdateCheckTest, RefusedUpdatesStartNothing) {
    install_old();
    std::string plain_url = package_url();
    plain_url.replace(0, std::string_view("https").size(), "http");
    const std::string manifest_url = origin() + kManifestPath;
    // The program's own roots, which do not know the test CA.
    auto product_roots = net::RootStore::from_pem(std::string(build::root_certificates()));
    ASSERT_TRUE(product_roots) << product_roots.error().display();
    enum class Reached { Nothing, Manifest, Package };
    const struct {
        const char* name;
        const char* file;
        std::string url;
        const char* target_key;
        std::shared_ptr<const net::RootStore> roots;
        Reached reached;      // the last request that the service received
        std::string failure;  // the last line begins so
        const char* cause;    // and holds this
    } cases[] = {
        {"signed with another key", "other-key.exe", package_url(), "windows-x86_64", service.roots,
         Reached::Package,
         "updater failed: Signature(the signature was made with another key (key ids differ))", ""},
        {"for another target", "new.exe", package_url(), "linux-x86_64", service.roots,
         Reached::Manifest, "updater failed: TargetNotFound(windows-x86_64)", ""},
        {"over plain HTTP", "new.exe", plain_url, "windows-x86_64", service.roots,
         Reached::Manifest,
         "updater failed: Download(request to " + plain_url + " failed: ", "Unsupported protocol"},
        {"from a service that the roots do not trust", "new.exe", package_url(), "windows-x86_64",
         *product_roots, Reached::Nothing,
         "updater failed: Request(request to " + manifest_url + " failed: ",
         "SSL certificate problem: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.cloud->reset();
        serve(c.file, c.url, c.target_key);
        config.roots = c.roots;
        log::Capture capture;
        run_update_check(config);
        const auto lines = capture.messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), ::testing::StartsWith(c.failure));
        EXPECT_THAT(lines.back(), ::testing::HasSubstr(c.cause));
        EXPECT_EQ(requests_for(kManifestPath), c.reached == Reached::Nothing ? 0u : 1u);
        EXPECT_EQ(requests_for(kPackagePath), c.reached == Reached::Package ? 1u : 0u);
    }
    EXPECT_TRUE(nothing_downloaded());
    EXPECT_EQ(before_restart, 0);
    EXPECT_TRUE(ended_with.empty());
    EXPECT_FALSE(installed_version(program()));
    EXPECT_EQ(read_file(program()), read_file(OLD_PROGRAM));
    EXPECT_FALSE(fs::exists(record)) << "the installed program was not started";
}

}  // namespace
}  // namespace tarvio::update
