#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/printer_test.h"
#include "printing/net.h"
#include "printing/test_bytes.h"
#include "support/fake_printer.h"
#include "support/temp_dir.h"

namespace tarvio::app {
namespace {

using printing::test_bytes::bytes;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs `fn` on a thread of its own in private network and mount namespaces, with
// `hosts` as /etc/hosts: names resolve from that file alone and no query leaves
// the machine. False when the namespaces cannot be made.
bool with_private_hosts(const std::string& hosts, const std::function<void()>& fn) {
    test::TempDir dir;
    std::ofstream(dir / "hosts") << hosts;
    bool isolated = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return;
        }
        // A new network namespace starts with loopback down.
        if (std::system("ip link set lo up") != 0) {
            return;
        }
        isolated = true;
        fn();
    }).join();
    return isolated;
}

TEST(PrinterTest, SecondAddressAcceptsWhenTheFirstRefuses) {
    std::optional<Expected<std::string>> answer;
    std::uint16_t port = 0;
    std::vector<std::vector<std::uint8_t>> received;
    const bool isolated =
        with_private_hosts("127.0.0.1 twin.printer.test\n127.0.0.2 twin.printer.test\n", [&] {
            auto order = printing::resolve_all("twin.printer.test:1");
            if (!order || order->size() != 2) {
                return;
            }
            // Listen on whichever address the resolver gives second.
            std::string second = order->at(1).to_string();
            test::FakePrinter printer(test::FakePrinter::Mode::Accept,
                                      second.substr(0, second.rfind(':')));
            port = printer.port();
            answer = test_printer_connection("twin.printer.test", port);
            printer.wait_for_connections(1);
            received = printer.connections();
        });
    if (!isolated) {
        GTEST_SKIP() << "no private namespaces here";
    }
    ASSERT_TRUE(answer.has_value()) << "the name did not resolve to two addresses";
    ASSERT_TRUE(*answer) << answer->error().display();
    // The answer names the address text, not the address that accepted.
    EXPECT_EQ(**answer,
              fmt::format("Success: Connected to twin.printer.test:{} and sent test data", port));
    EXPECT_THAT(received, ElementsAre(bytes(kPrinterTestBytes)));
}

TEST(PrinterTest, UnresolvableNameHasNoOsCode) {
    std::optional<Expected<std::string>> answer;
    const bool isolated =
        with_private_hosts("", [&] { answer = test_printer_connection("nowhere.test", 9100); });
    if (!isolated) {
        GTEST_SKIP() << "no private namespaces here";
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_THAT(answer->error().display(),
                StartsWith("Connection failed: failed to look up address information: "));
    EXPECT_THAT(answer->error().display(), ::testing::EndsWith(" (os error: None)"));
}

}  // namespace
}  // namespace tarvio::app
