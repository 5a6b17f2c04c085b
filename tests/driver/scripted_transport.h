#pragma once
// A stand-in for the browser's pipe that plays scripted messages to a connection: the
// driver's routing and failures are tested with it in milliseconds, without a browser.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_io.h"
#include "driver/transport.h"

namespace kestrabel::testing {

class ScriptedTransport {
public:
    ScriptedTransport() = default;
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;

    // Refers to this object, which must outlive the connection that is given it.
    Transport transport() {
        return Transport{
            [this](std::string_view message) { send(message); },
            [this](std::chrono::steady_clock::time_point deadline) { return receive(deadline); },
            [this] { return closed_ && incoming_.empty(); },
        };
    }

    // Delivered one per receive, after everything queued before.
    void queue(const Json& message) { incoming_.push_back(message.dump()); }
    void queue_text(std::string text) { incoming_.push_back(std::move(text)); }

    // The next request with this method is answered as soon as it is sent, after what is
    // queued already; a request nothing is given for is never answered.
    void answer(const std::string& method, Json result) {
        answers_[method].push_back({{"result", std::move(result)}});
    }
    void answer_error(const std::string& method, Json error) {
        answers_[method].push_back({{"error", std::move(error)}});
    }

    // The browser closes its end once the queued messages are read.
    void close() { closed_ = true; }
    // The browser no longer reads: a send fails as a broken pipe's does.
    void stop_reading() { reading_ = false; }

    bool drained() const { return incoming_.empty(); }
    // Every request sent, as the browser would have read it.
    const std::vector<Json>& sent() const { return sent_; }
    std::vector<std::string> sent_methods() const {
        std::vector<std::string> methods;
        for (const Json& request : sent_)
            methods.push_back(string_member(request, "method"));
        return methods;
    }

private:
    std::deque<std::string> incoming_;
    std::map<std::string, std::deque<Json>> answers_;
    std::vector<Json> sent_;
    bool closed_ = false;
    bool reading_ = true;

    void send(std::string_view text) {
        if (!reading_) throw std::runtime_error("The browser connection is closed.");
        const Json request = parse_json(text);
        sent_.push_back(request);
        auto answers = answers_.find(string_member(request, "method"));
        if (answers == answers_.end() || answers->second.empty()) return;
        Json reply = std::move(answers->second.front());
        answers->second.pop_front();
        reply["id"] = request["id"];
        if (request.contains("sessionId")) reply["sessionId"] = request["sessionId"];
        incoming_.push_back(reply.dump());
    }

    std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline) {
        if (incoming_.empty()) {
            // An open pipe with nothing in it blocks until the deadline, as the real one does.
            if (!closed_) std::this_thread::sleep_until(deadline);
            return std::nullopt;
        }
        std::string text = std::move(incoming_.front());
        incoming_.pop_front();
        return text;
    }
};

// The limit of a call that should end without waiting for a reply: it only keeps a fault from
// holding a test up for the default minute.
inline constexpr std::chrono::milliseconds FAULT_LIMIT{1000};

// A protocol event as the browser sends it; one of a page's carries its session.
inline Json protocol_event(const std::string& method, Json params,
                           const std::string& session = {}) {
    Json event = {{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) event["sessionId"] = session;
    return event;
}

// The text of the std::runtime_error that action throws, or "no error".
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace kestrabel::testing
