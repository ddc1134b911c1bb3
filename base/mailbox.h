#pragma once
// How a worker hands a result to the layer that asked for it. The producer owns the mailbox; the
// layer above hands it a Notify that tells the consumer (the window posts itself a message), so a
// lower layer never knows who listens. A failed notify loses nothing: the value waits to be taken.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Called after a value went into a mailbox. True when the consumer was told.
using Notify = std::function<bool()>;

// One value: a new one replaces a value not taken yet; taking empties it.
template <class T>
class Slot {
public:
    // Returns the unread value it replaced, so the caller can drop it outside the lock.
    std::optional<T> put(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::optional<T>(std::move(value)));
    }
    [[nodiscard]] std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
};

// Every value in arrival order until the consumer takes them all.
template <class T>
class Queue {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    [[nodiscard]] std::vector<T> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, {});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<T> values_;
};
