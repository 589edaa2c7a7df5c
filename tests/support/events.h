// Event sinks for tests of code that emits events to the page.
#pragma once

#include <string_view>

#include "common/events.h"

namespace tarvio::test {

// An event sink that drops every event.
class NoEvents final : public EventSink {
public:
    void emit(std::string_view, std::string_view) override {}
};

}  // namespace tarvio::test
