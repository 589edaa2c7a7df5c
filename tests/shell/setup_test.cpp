#include "shell/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/log.h"
#include "support/events.h"
#include "support/temp_dir.h"

namespace tarvio::shell {
namespace {
namespace fs = std::filesystem;

using test::NoEvents;

class PrepareApp : public ::testing::Test {
protected:
    // vars is captured by value, so the lookup stays valid after prepare returns.
    Expected<Dispatcher> prepare(std::map<std::string, std::string> vars) {
        auto ctx = context::generate_context();
        EXPECT_TRUE(ctx);
        const desktop::Env env = [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
        // Each update check logs its count, so the log shows where the check runs relative to the
        // store's path line.
        return prepare_app(
            *ctx, env, [this] { log::info(log::kAppTarget, "update check {}", ++m_checks); },
            m_runtime, m_events);
    }

    // These live for the whole test, which is longer than any dispatcher returned by prepare.
    test::TempDir m_tmp;
    log::Capture m_log;
    Runtime m_runtime;
    NoEvents m_events;
    int m_checks = 0;
};

TEST_F(PrepareApp, FirstStartCreatesThePrivateDataDirAndTheStore) {
    auto dispatcher = prepare({{"HOME", m_tmp.path()}});
    ASSERT_TRUE(dispatcher) << dispatcher.error().display();
    // With XDG_DATA_HOME unset, the data folder falls back to
    // HOME/.local/share/com.tarvio.cloud.print.
    const fs::path dir = m_tmp / ".local/share/com.tarvio.cloud.print";
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(dir / "agent.db"));
    // The update check is started first, then the store's path is logged once.
    EXPECT_EQ(m_log.messages(), (std::vector<std::string>{
                                    "update check 1", "DB path: " + (dir / "agent.db").string()}));
    // The second captured line, the DB path, carries the INFO level under the main target.
    EXPECT_TRUE(m_log.lines()[1].find("[tarvio_print][INFO][main/") != std::string::npos);
}

TEST_F(PrepareApp, ProgramCommandsAreLeftToTheShellUntilTheApplicationLayerIsWired) {
    // XDG_DATA_HOME alone is enough; HOME is left unset here.
    auto dispatcher = prepare({{"XDG_DATA_HOME", m_tmp / "data"}});
    ASSERT_TRUE(dispatcher);
    bool answered = false;
    // The dispatcher returns false and never calls answer, which leaves the command to the shell.
    EXPECT_FALSE((*dispatcher)("x", nlohmann::json::object(),
                               [&](bool, nlohmann::json) { answered = true; }));
    EXPECT_FALSE(answered);
}

TEST_F(PrepareApp, FatalErrors) {
    const fs::path data = m_tmp / "data";
    fs::create_directories(data / "com.tarvio.cloud.print");
    // A 4096-byte file of 'x' characters stands where the store goes, so opening it fails with
    // "file is not a database".
    std::ofstream(data / "com.tarvio.cloud.print/agent.db") << std::string(4096, 'x');
    // A regular file is used as XDG_DATA_HOME, so no data folder can be created beneath it.
    std::ofstream(m_tmp / "blocked") << "a file where the data directory goes";
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string text;
    };
    // The no home case passes an empty map; the relative HOME value "home" is rejected with the
    // same message.
    const Case cases[] = {
        {"not a database", {{"XDG_DATA_HOME", data.string()}}, "db open: file is not a database"},
        {"a file in place of the data directory",
         {{"XDG_DATA_HOME", (m_tmp / "blocked").string()}},
         "db open: unable to open database file"},
        {"no home", {}, "app data dir: neither XDG_DATA_HOME nor HOME is an absolute path"},
        {"relative home",
         {{"HOME", "home"}},
         "app data dir: neither XDG_DATA_HOME nor HOME is an absolute path"},
    };
    for (const auto& c : cases) {
        auto dispatcher = prepare(c.vars);
        ASSERT_FALSE(dispatcher) << c.name;
        EXPECT_EQ(dispatcher.error().display(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace tarvio::shell
