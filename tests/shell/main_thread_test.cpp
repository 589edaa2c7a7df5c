#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/shell.h"

namespace tarvio::shell {
namespace {

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Answers and events come from worker threads, also at start and at the end when no
// loop runs: they must still reach the page on the main thread, never on theirs.
TEST(PostToMain, FromAWorkerWhileNoLoopRunsItWaitsForTheLoop) {
    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    std::thread([&] { Shell::post_to_main([&] { ran_on = std::this_thread::get_id(); }); }).join();
    EXPECT_EQ(ran_on, std::thread::id());

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(G_PRIORITY_LOW, quit_loop, loop, nullptr);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    EXPECT_EQ(ran_on, main_thread);
}

TEST(PostToMain, FromTheRunningLoopItRunsAtOnce) {
    struct Run {
        GMainLoop* loop;
        bool ran = false;
        bool ran_at_once = false;
    } run{g_main_loop_new(nullptr, FALSE)};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto& r = *static_cast<Run*>(data);
            Shell::post_to_main([&r] { r.ran = true; });
            r.ran_at_once = r.ran;
            g_main_loop_quit(r.loop);
            return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    EXPECT_TRUE(run.ran_at_once);
}

}  // namespace
}  // namespace tarvio::shell
