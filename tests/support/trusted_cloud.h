// The fake cloud service with the roots that trust it: what every test of the
// cloud's requests starts from.
//
//   auto started = test::TrustedCloud::start();
//   ASSERT_TRUE(started) << started.error().display();
//   build_cloud_client(started->cloud->origin(), started->roots);
#pragma once

#include <memory>

#include "common/error.h"
#include "fake_cloud/fake_cloud.h"
#include "net/http.h"

namespace tarvio::test {

struct TrustedCloud {
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<const net::RootStore> roots;  // the fake cloud's own CA only

    static Expected<TrustedCloud> start();
};

}  // namespace tarvio::test
