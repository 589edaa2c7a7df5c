/*
 * Gives a test a tmpfs of a set size that only one thread sees. run starts a fresh thread,
 * unshares its mount namespace, makes every mount private, mounts the tmpfs over a temporary
 * directory and calls the body. fill writes a filler file until writes stop, and free deletes that
 * file.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tarvio::test {
namespace {

constexpr const char* kFiller = ".filler";

}  // namespace

bool SmallDisk::run(std::size_t bytes, const std::function<void(SmallDisk&)>& body) {
    TempDir dir;
    bool ran = false;
    std::thread([&] {
        // The new namespace is this thread's alone (and its children's).
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        // Any failure returns before ran is set, so run answers false and the body never runs.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return;
        }
        SmallDisk disk(dir.path());
        ran = true;
        body(disk);
        ::umount2(dir.path().c_str(), MNT_DETACH);
    }).join();
    return ran;
}

void SmallDisk::fill() {
    const int fd =
        ::open((m_path / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::vector<char> block(4096, 'x');
    // Whole 4096-byte blocks first, then single bytes; each loop ends when a write returns zero or
    // fails.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // A last partial block, down to the byte.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

void SmallDisk::free() {
    std::filesystem::remove(m_path / kFiller);
}

}  // namespace tarvio::test
