/*
 * Wraps a BrowserProcess in the three Transport callbacks, which hold it by reference, so copies
 * of the transport drive the same process.
 */
#include "driver/transport.h"

#include "driver/browser_process.h"

namespace kestrabel {

Transport pipe_transport(BrowserProcess& process) {
    return Transport{
        [&process](std::string_view message) { process.send(message); },
        [&process](std::chrono::steady_clock::time_point deadline) {
            return process.receive(deadline);
        },
        [&process] { return process.at_end(); },
    };
}

}  // namespace kestrabel
