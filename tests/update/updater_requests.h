// What the updater asks the service for on every platform: the manifest as JSON,
// then the package as bytes, each with the updater's own User-Agent.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "fake_cloud/fake_cloud.h"
#include "update/updater.h"

namespace tarvio::update::test {

inline void expect_manifest_then_package(const std::vector<tarvio::test::RecordedRequest>& requests,
                                         std::string_view manifest_path,
                                         std::string_view package_path) {
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, manifest_path);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].path, package_path);
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), kUpdaterUserAgent);
    }
}

}  // namespace tarvio::update::test
