#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvo {

// First in, first out, never above its capacity: the oldest element makes room.
template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    void push(T value) { push_slot() = std::move(value); }
    // The element a push would write, to be overwritten in place: the oldest one once
    // the ring is full, so its storage is reused.
    T& push_slot() {
        if (items_.size() < capacity_) return items_.emplace_back();
        T& slot = items_[next_];
        next_ = (next_ + 1) % capacity_;
        return slot;
    }
    // Oldest first.
    std::vector<T> snapshot() const {
        std::vector<T> out;
        out.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) out.push_back(items_[(next_ + i) % items_.size()]);
        return out;
    }
    std::size_t size() const noexcept { return items_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::size_t capacity_;
    std::vector<T> items_;
    std::size_t next_ = 0;  // oldest element once full
};

}  // namespace tarvo
