/*
 * Builds the product's update source: one manifest endpoint under `origin`, and the compiled-in
 * updater key.
 */
#include "update/update_source.h"

#include "common/build_settings.h"

namespace tarvio::update {

UpdateSource product_update_source(std::string_view origin) {
    UpdateSource source;
    source.endpoints.push_back(std::string(origin) + "/tarvio-download/latest.json");
    source.pubkey = std::string(build::updater_pubkey());
    return source;
}

}  // namespace tarvio::update
