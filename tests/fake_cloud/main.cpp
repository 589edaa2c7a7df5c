// tarvio-fake-cloud: the fake cloud service as a process, for the page and
// end-to-end tests. See README.md for the command line and the control requests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "fake_cloud/fake_cloud.h"

int main(int argc, char** argv) {
    tarvio::test::FakeCloud::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "tarvio-fake-cloud: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = std::atoi(value().c_str());
        } else if (arg == "--tls-dir") {
            options.tls_dir = value();
        } else if (arg == "--ca-dir") {
            options.ca_dir = value();
        } else if (arg == "--name") {
            options.extra_names.push_back(value());
        } else if (arg == "--allow-origin") {
            options.allow_origin = value();
        } else {
            std::cerr << "usage: tarvio-fake-cloud [--host H] [--port N] [--tls-dir DIR]"
                         " [--ca-dir DIR] [--name NAME]... [--allow-origin ORIGIN]\n";
            return 2;
        }
    }
    // Block the stop signals before any thread starts, then wait for one of them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto cloud = tarvio::test::FakeCloud::start(options);
    if (!cloud) {
        std::cerr << "tarvio-fake-cloud: " << cloud.error().display() << "\n";
        return 1;
    }
    std::printf("listening %d\n", (*cloud)->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
