// A small file system of the test's own for full-disk tests: a tmpfs mounted over a
// fresh directory in a private mount namespace, which the test fills to the last
// block and frees again. Only the thread that runs the body, and the threads that it
// starts, see the mount; nothing outside the test does.
//
//   const bool ran = SmallDisk::run(1 << 20, [&](SmallDisk& disk) {
//       auto db = queue::open_database(disk.path() / "agent.db");
//       disk.fill();    // every write that needs a new block now fails
//       ...
//       disk.free();    // and succeeds again
//   });
//   if (!ran) GTEST_SKIP() << "needs root for a private mount namespace";
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace tarvio::test {

class SmallDisk {
public:
    // Runs `body` on a thread of its own, in a private mount namespace with a tmpfs of
    // `bytes` mounted over a fresh directory. False when the namespace or the mount
    // cannot be made (the body then does not run).
    static bool run(std::size_t bytes, const std::function<void(SmallDisk&)>& body);

    const std::filesystem::path& path() const { return m_path; }

    // Writes a filler file until the file system has no block left.
    void fill();
    // Removes the filler.
    void free();

private:
    explicit SmallDisk(std::filesystem::path path) : m_path(std::move(path)) {}

    std::filesystem::path m_path;
};

}  // namespace tarvio::test
