#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/json_io.h"
#include "driver/protocol_log.h"
#include "driver/transport.h"

// Requests and events of the DevTools protocol over a transport: the browser's pipe, or in
// tests a scripted stand-in. Sessions are flattened: a request or event for a page carries
// that page's session id, the browser's own have none. Everything runs on the thread that
// owns the connection; events are handled while a caller waits for a reply or pumps.

namespace kestrabel {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Connection {
public:
    // Receives every event. It may post() but must not call(): it runs inside a wait.
    using EventHandler = std::function<void(const std::string& session, const std::string& method,
                                            const Json& params)>;

    explicit Connection(Transport transport);

    void on_event(EventHandler handler) { handler_ = std::move(handler); }

    // Sends a request and waits for its reply; throws std::runtime_error with the
    // browser's reason, on timeout, or once the browser or the session has gone.
    Json call(std::string_view method, Json params = Json::object(),
              const std::string& session = {}, Millis limit = Millis(60000));

    // Sends a request whose reply is not awaited (its errors are of no interest).
    void post(std::string_view method, Json params = Json::object(),
              const std::string& session = {});

    // Handles incoming messages until done() holds or the deadline passes; returns done().
    bool pump_until(const std::function<bool()>& done, Clock::time_point deadline);
    void pump_for(Millis duration);

    // Adds a line of the program's own to the protocol log, when the user switched it on: what
    // the person is told in plain words, with the detail behind it.
    void note(const std::string& session, const std::string& text);

    bool is_closed() const { return closed_; }
    const std::string& closed_reason() const { return closed_reason_; }

    // Calls on a session that went away (page closed, renderer crashed) are never answered:
    // fail the waiting ones now and later ones at once.
    void fail_session(const std::string& session, const std::string& reason);
    bool session_failed(const std::string& session) const;

private:
    Transport transport_;
    std::shared_ptr<ProtocolLog> log_;  // null unless the user switched it on
    EventHandler handler_;
    long long next_id_ = 1;
    std::set<long long> ignored_;
    std::map<long long, Json> replies_;
    std::map<std::string, std::string> failed_sessions_;
    bool closed_ = false;
    std::string closed_reason_;

    long long send_request(std::string_view method, Json params, const std::string& session);
    void handle(const std::string& text);
    void read_one(Clock::time_point deadline);
};

}  // namespace kestrabel
