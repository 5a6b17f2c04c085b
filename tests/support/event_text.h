#pragma once
// A worker event as one line, "kind:value", for tests that compare what a command posted.
#include <string>
#include <variant>

#include "common/paths.h"
#include "workflow/worker.h"

namespace kestrabel::testing {

inline std::string event_text(const UiEvent& event) {
    const std::string value = std::visit(
        EventHandlers{
            [](const LogEvent& line) { return line.text; },
            [](const ProgressEvent& report) { return progress_json(report.progress).dump(); },
            [](const OpenedEvent& opened) { return std::string(opened.open ? "true" : "false"); },
            [](const DoneEvent&) { return std::string("null"); },
            [](const EndedEvent&) { return std::string("null"); },
            [](const InventoryEvent& ready) {
                return Json{{"regular", path_text(ready.regular)},
                            {"inventory", ready.inventory},
                            {"refreshed", ready.refreshed},
                            {"criteria", ready.criteria}}
                    .dump();
            }},
        event);
    return std::string(event_name(event)) + ":" + value;
}

// The text of a log event; nothing for any other.
inline const std::string* log_text(const UiEvent& event) {
    const auto* line = std::get_if<LogEvent>(&event);
    return line ? &line->text : nullptr;
}

}  // namespace kestrabel::testing
