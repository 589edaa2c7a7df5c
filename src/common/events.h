// Events from the native side to the page. The cloud worker emits "auth-error"
// through this; the desktop shell delivers it to the page's listeners.
#pragma once

#include <string_view>

namespace tarvio {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is the event's payload as JSON text ("null" when it has none).
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace tarvio
