// CPU of one cloud poll on the polling thread (the fake cloud's threads are not
// counted), against the fake cloud on loopback, with the system's root bundle plus
// the fake cloud's CA as the roots:
//   PollFullHandshake  every request a new connection and a full TLS handshake
//   PollResumed        every request a new connection resuming the last TLS session
//                      (what the cloud worker does)
//   StorePerRequest    what building a certificate store from the roots for every
//                      request cost before one store was shared
// Compare the CPU column.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/cloud_client.h"
#include "fake_cloud/fake_cloud.h"

namespace {

using tarvio::test::FakeCloud;
using namespace tarvio::cloud;
using tarvio::net::RootStore;

std::string system_bundle() {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct World {
    std::unique_ptr<FakeCloud> cloud;
    std::string bundle;
    std::shared_ptr<const RootStore> roots;
};

World& world() {
    static World w = [] {
        World made;
        made.cloud = std::move(FakeCloud::start().value());
        made.bundle = system_bundle() + made.cloud->ca_pem();
        made.roots = RootStore::from_pem(made.bundle).value();
        return made;
    }();
    return w;
}

void poll(benchmark::State& state, bool resume) {
    auto client = build_cloud_client(world().cloud->origin(), world().roots).value();
    if (!resume) {
        client.http.tls_sessions = nullptr;
    }
    for (auto _ : state) {
        auto answer = poll_jobs(client, "bench-token");
        if (!answer || answer->status != 200) {
            state.SkipWithError("poll failed");
            return;
        }
        world().cloud->reset();  // the record of requests would grow without end
    }
}

void PollFullHandshake(benchmark::State& state) {
    poll(state, false);
}

void PollResumed(benchmark::State& state) {
    poll(state, true);
}

void StorePerRequest(benchmark::State& state) {
    std::vector<X509*> certificates;
    BIO* bio = BIO_new_mem_buf(world().bundle.data(), static_cast<int>(world().bundle.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certificates.push_back(cert);
    }
    BIO_free(bio);
    for (auto _ : state) {
        X509_STORE* store = X509_STORE_new();
        for (X509* cert : certificates) {
            X509_STORE_add_cert(store, cert);
        }
        X509_STORE_free(store);
    }
    state.counters["certificates"] = static_cast<double>(certificates.size());
    for (X509* cert : certificates) {
        X509_free(cert);
    }
}

}  // namespace

BENCHMARK(PollFullHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(PollResumed)->Unit(benchmark::kMillisecond);
BENCHMARK(StorePerRequest)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
