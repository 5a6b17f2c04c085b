/*
 * Sends numbered requests through the transport and matches replies to them by id, all on the
 * calling thread. Every wait runs through pump_until: read_one takes a message and handle stores
 * it as a reply, drops it or passes it to the event handler. replies_ keeps answers until their
 * call collects them, while ignored_ lists ids whose answers are to be dropped. Once closed_ is
 * set it stays set, and later requests throw the stored reason.
 */
#include "driver/connection.h"

#include <stdexcept>

namespace kestrabel {

namespace {
const char* const BROWSER_GONE = "The browser was closed.";
}

Connection::Connection(Transport transport)
    : transport_(std::move(transport)), log_(protocol_log_from_environment()) {}

void Connection::note(const std::string& session, const std::string& text) {
    if (log_) log_->write("note", session, Json::object({{"note", text}}));
}

long long Connection::send_request(std::string_view method, Json params,
                                   const std::string& session) {
    // Both checks come before an id is taken, so a refused request leaves no trace in the log or
    // the tables.
    if (closed_) throw std::runtime_error(closed_reason_);
    if (auto failed = failed_sessions_.find(session); failed != failed_sessions_.end()) {
        throw std::runtime_error(failed->second);
    }
    const long long id = next_id_++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    if (log_) log_->write("out", session, message);
    try {
        // Text that is not valid UTF-8 gets replacement characters; the default handling would
        // throw instead.
        transport_.send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::runtime_error&) {
        // A failed write ends the whole connection, so waiting calls stop as well.
        closed_ = true;
        closed_reason_ = BROWSER_GONE;
        throw std::runtime_error(closed_reason_);
    }
    return id;
}

Json Connection::call(std::string_view method, Json params, const std::string& session,
                      Millis limit) {
    const long long id = send_request(method, std::move(params), session);
    const auto deadline = Clock::now() + limit;
    auto reply = replies_.end();
    pump_until(
        [&] {
            // Looked up afresh after each message. The reply is tested first, so an answer that
            // did arrive is used even if the connection closed meanwhile.
            reply = replies_.find(id);
            return reply != replies_.end() || closed_ || session_failed(session);
        },
        deadline);
    if (reply == replies_.end()) {
        // An answer that comes after the call gave up is then dropped by handle instead of staying
        // in replies_ for good.
        ignored_.insert(id);
        if (closed_) throw std::runtime_error(closed_reason_);
        if (session_failed(session)) throw std::runtime_error(failed_sessions_.at(session));
        throw std::runtime_error("The browser did not answer " + std::string(method) + " within " +
                                 std::to_string(limit.count()) + " ms.");
    }
    Json answer = std::move(reply->second);
    replies_.erase(reply);
    if (answer.contains("error")) {
        const Json& error = answer["error"];
        std::string text = error.value("message", std::string("unknown error"));
        // Method A.b with message "bad" and data "x" gives "A.b: bad (x)".
        if (error.contains("data") && error["data"].is_string()) {
            text += " (" + error["data"].get<std::string>() + ")";
        }
        throw std::runtime_error(std::string(method) + ": " + text);
    }
    return answer.contains("result") ? std::move(answer["result"]) : Json::object();
}

// Marking the id after sending is early enough: no message is read between the two steps.
void Connection::post(std::string_view method, Json params, const std::string& session) {
    ignored_.insert(send_request(method, std::move(params), session));
}

void Connection::handle(const std::string& text) {
    Json message;
    try {
        message = parse_json(text);
    } catch (const std::runtime_error&) {
        if (log_) log_->write("in", {}, Json("(an unreadable message)"));
        return;  // a message we cannot read cannot be routed either
    }
    if (log_) log_->write("in", message.value("sessionId", std::string()), message);
    if (message.contains("id")) {
        const long long id = message["id"].get<long long>();
        // erase returns 1 for an ignored id, which uses up the mark and drops the reply; 0 means
        // that a call may want it.
        if (ignored_.erase(id) == 0) replies_[id] = std::move(message);
        return;
    }
    if (!handler_ || !message.contains("method")) return;
    const std::string session = message.value("sessionId", std::string());
    static const Json empty = Json::object();
    handler_(session, message["method"].get<std::string>(),
             message.contains("params") ? message["params"] : empty);
}

void Connection::read_one(Clock::time_point deadline) {
    if (closed_) return;
    // No text without the transport's end is a mere timeout and leaves the connection open.
    if (auto text = transport_.receive(deadline)) {
        handle(*text);
    } else if (transport_.at_end()) {
        closed_ = true;
        closed_reason_ = BROWSER_GONE;
    }
}

// Tests done before each read, so a condition that already holds costs no reading. With a deadline
// already past, no message is read.
bool Connection::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
        if (done()) return true;
        if (closed_ || Clock::now() >= deadline) return done();
        read_one(deadline);
    }
}

// Returns early if the connection closes.
void Connection::pump_for(Millis duration) {
    const auto deadline = Clock::now() + duration;
    pump_until([] { return false; }, deadline);
}

void Connection::fail_session(const std::string& session, const std::string& reason) {
    // emplace keeps the first reason given for a session. The empty id stands for the browser
    // itself and cannot be failed.
    if (!session.empty()) failed_sessions_.emplace(session, reason);
}

bool Connection::session_failed(const std::string& session) const {
    return !session.empty() && failed_sessions_.count(session) != 0;
}

}  // namespace kestrabel
