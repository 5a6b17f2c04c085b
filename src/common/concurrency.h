#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

// What the user interface and the worker thread share: the two queues and the stop flag.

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

}  // namespace kestrabel
