// The program as a user installs it (cmake --install into ~/.local) and runs it
// from there: an update from the cloud service replaces the installed copy (the
// user owns ~/.local/bin), the same process starts again as the new program, and
// its start-at-login entry names the installed copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/identity.h"
#include "common/semver.h"
#include "update/install.h"
#include "update/version_record.h"
#include "world.h"

namespace tarvio::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Tarvio Printer";
constexpr const char* kManifestPath = "/tarvio-download/latest.json";
constexpr const char* kPackagePath = "/tarvio-download/tarvio-printer-1.0.10";

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        m_prefix = m_world.tmp / "home/.local";
        run({"cmake", "--install", TARVIO_BUILD_DIR, "--component", "e2e", "--prefix",
             m_prefix.string()},
            "install");
        m_program = m_prefix / "bin/tarvio-printer";
        ASSERT_TRUE(fs::exists(m_program));
    }

    // Runs a tool to its end; its standard output.
    std::string run(const std::vector<std::string>& argv, const std::string& name) {
        Child tool(argv, m_world.env, m_world.tmp / (name + ".out"), m_world.tmp / (name + ".err"));
        const ChildResult result = tool.wait(60s);
        EXPECT_TRUE(result.exited && result.code == 0)
            << name << ": " << read_file(m_world.tmp / (name + ".err"));
        return read_file(m_world.tmp / (name + ".out"));
    }

    // The version after the one built: what the service offers.
    static std::string next_version() {
        Version next = parse_version(kVersion).value();
        ++next.patch;
        return next.to_string();
    }

    // The service offers `release` as the next version, signed with the updater key
    // that the end-to-end program is built with.
    // `hold`: the manifest goes out only once the test calls release_held().
    void offer_release(const std::string& release, bool hold = false) {
        const fs::path file = m_world.tmp / "release";
        std::ofstream(file, std::ios::binary) << release;
        run({"minisign", "-S", "-s", std::string(TARVIO_E2E_CA_DIR) + "/updater.key", "-m",
             file.string(), "-x", file.string() + ".minisig", "-t",
             "tarvio-printer " + next_version() + " linux-x86_64"},
            "sign");
        const std::string signature = run({"base64", "-w0", file.string() + ".minisig"}, "base64");
        const nlohmann::json manifest = {
            {"version", next_version()},
            {"pub_date", "2026-03-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", std::string("https://cloud.test") + kPackagePath},
                {"signature", signature}}}}}};
        m_world.cloud->respond("GET", kManifestPath,
                               {.status = 200, .body = manifest.dump(), .hold = hold}, Repeat::Yes);
        m_world.cloud->respond("GET", kPackagePath,
                               {.status = 200,
                                .headers = {{"Content-Type", "application/octet-stream"}},
                                .body = release},
                               Repeat::Yes);
    }

    std::size_t requests_of(const std::string& path) const {
        std::size_t n = 0;
        for (const RecordedRequest& r : m_world.cloud->requests()) {
            n += r.method == "GET" && r.path == path;
        }
        return n;
    }

    fs::path autostart_entry() const {
        return m_world.tmp / "home/.config/autostart/com.tarvio.cloud.print.desktop";
    }

    World m_world;
    fs::path m_prefix;
    fs::path m_program;
};

TEST_F(Installed, AnUpdateReplacesTheInstalledCopyWhichStartsAgainAndStartsAtLogin) {
    // The release: the installed program with a few bytes more, so that the
    // replaced file can be told from the old one.
    const std::string original = read_file(m_program);
    const std::string release = original + "\ntarvio end-to-end release 1.0.10\n";
    offer_release(release);

    // Its standard output holds the lines of both programs (the second may begin
    // the log file afresh: the download's lines made it large).
    auto app = m_world.start_app("installed", {}, m_program);
    const auto output = [&] { return read_file(m_world.tmp / "installed.out"); };
    ASSERT_TRUE(
        wait_until([&] { return output().find("update installed") != std::string::npos; }, 90s))
        << output() << read_file(m_world.tmp / "installed.err");
    EXPECT_EQ(read_file(m_program), release);
    EXPECT_EQ(fs::status(m_program).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);

    // The same process runs on as the new program: it opens its store and its
    // window again, and once it runs the kept previous copy is gone.
    ASSERT_TRUE(wait_until([&] { return count(output(), "DB path: ") == 2; }, 60s)) << output();
    unsigned long window = 0;
    ASSERT_TRUE(
        wait_until([&] { return (window = m_world.x.find_window(app->pid(), kTitle)) != 0; }, 60s));
    EXPECT_TRUE(
        wait_until([&] { return !fs::exists(update::previous_executable_path(m_program)); }, 30s));

    // Its page switches start at login on again: the entry starts the installed copy.
    fs::remove(autostart_entry());
    ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }, 30s));
    EXPECT_THAT(read_file(autostart_entry()),
                ::testing::HasSubstr("\nExec=\"" + m_program.string() + "\"\n"));

    // The new program checks once more, finds the version it was installed as, and
    // fetches nothing again.
    ASSERT_TRUE(wait_until([&] { return requests_of(kManifestPath) == 2; }, 30s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(requests_of(kPackagePath), 1u);
    EXPECT_EQ(count(output(), "update installed"), 1u);
    for (const auto& entry : fs::directory_iterator(m_program.parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(entry.path() == m_program ||
                    entry.path() == update::installed_version_path(m_program))
            << "left beside the program: " << name;
    }

    m_world.x.send_delete_window(window);
    const ChildResult result = app->wait(20s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0);
}

// An update found while a slow printer works through a backlog: the process
// finishes the job in hand and records it before the new program starts in its
// place, and the new program prints the rest. Every job is on paper once.
TEST_F(Installed, AnUpdateDuringABacklogPrintsEveryJobOnceAndTheNewVersionRuns) {
    const std::string original = read_file(m_program);
    offer_release(original + "\ntarvio end-to-end release 1.0.10\n", /*hold=*/true);
    FakePrinter& printer = m_world.network_printer;
    printer.set_mode(FakePrinter::Mode::TalkBack);  // ~40 KB/s: half a second per copy
    std::vector<Job> jobs;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        std::string text = "job-" + std::to_string(id) + "\n";
        while (text.size() < 20000) {
            text += "Masa 7 - Izgara kofte 1 x 120,00\n";
        }
        jobs.push_back(
            {.id = id, .text = text, .ip = "127.0.0.1", .port = printer.port(), .copies = 2});
    }
    m_world.serve_jobs(jobs);
    m_world.save_pairing("e2e-device-token-0001");

    auto app = m_world.start_app("installed", {}, m_program);
    const auto output = [&] { return read_file(m_world.tmp / "installed.out"); };
    // The update is found once the backlog prints: its first copy is on the way, and
    // the job (two copies, ~1 s) is in hand when the update wants to start.
    ASSERT_TRUE(wait_until([&] { return printer.accepted() >= 1; }, 60s)) << output();
    m_world.cloud->release_held();
    ASSERT_TRUE(
        wait_until([&] { return output().find("update installed") != std::string::npos; }, 90s))
        << output() << read_file(m_world.tmp / "installed.err");
    ASSERT_TRUE(wait_until([&] { return count(output(), "DB path: ") == 2; }, 60s)) << output();
    ASSERT_TRUE(wait_until([&] { return m_world.setting("last_ack_job_id") == "8"; }, 90s))
        << output();
    ASSERT_TRUE(printer.wait_for_connections(2 * jobs.size(), 30s)) << output();

    const auto printed = printer.connections();
    for (const Job& job : jobs) {
        const std::size_t copies = static_cast<std::size_t>(
            std::count_if(printed.begin(), printed.end(),
                          [&](const auto& c) { return text_of(c) == network_bytes(job.text); }));
        EXPECT_EQ(copies, 2u) << "job " << job.id;
    }
    EXPECT_EQ(printed.size(), 2 * jobs.size());
    // The update came in the middle of the backlog: a job was in hand.
    EXPECT_THAT(output(), ::testing::HasSubstr("An update starts: waiting up to 10 s for 1 job(s) "
                                               "in hand"));

    unsigned long window = 0;
    ASSERT_TRUE(
        wait_until([&] { return (window = m_world.x.find_window(app->pid(), kTitle)) != 0; }, 60s));
    m_world.x.send_delete_window(window);
    const ChildResult result = app->wait(30s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0);
}

}  // namespace
}  // namespace tarvio::test
