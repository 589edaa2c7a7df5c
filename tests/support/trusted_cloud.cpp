/*
 * Starts the fake cloud and trusts only its CA; TRY returns either failure at once.
 */
#include "support/trusted_cloud.h"

namespace tarvio::test {

Expected<TrustedCloud> TrustedCloud::start() {
    TrustedCloud started;
    started.cloud = TRY(FakeCloud::start());
    started.roots = TRY(net::RootStore::from_pem(started.cloud->ca_pem()));
    return started;
}

}  // namespace tarvio::test
