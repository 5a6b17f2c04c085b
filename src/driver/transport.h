#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How a connection reaches its browser: one whole protocol message at a time, either way.
// The browser's pipe is one; the tests play recorded messages through another, so that the
// connection's routing and failures are shown without a browser.

namespace kestrabel {

class BrowserProcess;

struct Transport {
    // Writes one message; throws std::runtime_error once the peer no longer reads.
    std::function<void(std::string_view message)> send;
    // The next whole message, waiting at most until deadline; nothing when the deadline
    // passed or the peer closed its end.
    std::function<std::optional<std::string>(std::chrono::steady_clock::time_point deadline)>
        receive;
    // Whether the peer closed its end: nothing more will arrive.
    std::function<bool()> at_end;
};

// Over the browser's own pipe. The process must outlive every use of the transport.
Transport pipe_transport(BrowserProcess& process);

}  // namespace kestrabel
