#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_io.h"

namespace kestrabel {

// Unbounded first-in-first-out queue shared by two threads.
template <typename T>
class BlockingQueue {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    // The next element, waiting at most `limit`; nothing when none arrived.
    std::optional<T> get(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return !items_.empty(); })) return {};
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    std::optional<T> try_get() { return get(std::chrono::milliseconds(0)); }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// Set by a pause, cleared before each command, read by the automation loops.
class StopFlag {
public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

// One user command for the worker. The criteria travel with the command, so the worker
// never reads controller state that the user interface may be changing.
struct WorkerCommand {
    std::string command;                           // "open", "review", ..., "quit"
    std::optional<std::filesystem::path> regular;  // resolved; empty for "quit"
    std::optional<std::filesystem::path> express;
    Json plan;      // the active SelectionPlan, or null
    Json criteria;  // a copy of the controller's Criteria, or null
};

// One event for the user interface: ("log", text), ("opened", bool), ("done", null),
// ("inventory", {regular, inventory, refreshed, criteria}).
struct UiEvent {
    std::string kind;
    Json value;
};

using LogFunction = std::function<void(const std::string&)>;

// What the worker keeps from one command to the next. The "open" action fills it; the
// loop only needs to know whether a files page is open, how to idle on it, and how to end.
struct WorkerSession {
    std::function<bool()> files_page_open;  // empty while no files-page driver exists
    std::function<void()> idle_wait;        // let the browser work ~100 ms on the files page
    std::function<void()> close_browser;
    std::function<void()> stop_driver;
};

// Everything an action may use besides its command and the session.
struct WorkerContext {
    LogFunction log;
    StopFlag& stop;
    BlockingQueue<UiEvent>& events;
};

using WorkerAction =
    std::function<void(const WorkerCommand&, WorkerSession&, const WorkerContext&)>;

// One entry per command; later features add theirs.
using ActionTable = std::map<std::string, WorkerAction>;

// Body of the worker thread: carries out commands one at a time until "quit", posting
// ("done", null) after each; any error ends only its command, as "Paused: {error}".
// `start` loads the driver facility; its failure is a start failure.
void run_worker(BlockingQueue<WorkerCommand>& commands, const WorkerContext& context,
                const ActionTable& actions, const std::function<void(WorkerSession&)>& start);

}  // namespace kestrabel
