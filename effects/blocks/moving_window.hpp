#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/state.hpp"

namespace ondra {

// The smallest of the last `length` values pushed (a peak hold for gains):
// a monotonic queue in a ring of length + 1 slots, amortised O(1) per value.
// The window starts full of `initial` (one entry of it, stamped 0, since the
// buffers are filled with it); length >= 1, values not NaN.
class MovingMinimum {
public:
    MovingMinimum(std::size_t length, double initial)
        : length_(length), values_(length + 1, initial), stamps_(length + 1, 0) {}

    // Pushes the next value and returns the minimum of the last `length`
    // values (counting this one).
    double push(double v) {
        ++now_;
        const std::size_t cap = length_ + 1;
        auto at = [cap](std::size_t i) { return i >= cap ? i - cap : i; };  // i < 2 cap
        // Drop the values from the back that are no smaller than v.
        while (size_ > 0 && !(values_[at(head_ + size_ - 1)] < v)) {
            --size_;
        }
        const std::size_t slot = at(head_ + size_);
        values_[slot] = v;
        stamps_[slot] = now_;
        ++size_;
        // Drop from the front what has left the window.
        while (size_ > 1 && stamps_[head_] + length_ <= now_) {
            head_ = at(head_ + 1);
            --size_;
        }
        return values_[head_];
    }

    // The state of another queue of the same length.
    void copy_from(const MovingMinimum& other) {
        for (std::size_t i = 0; i < length_ + 1; ++i) {
            values_[i] = other.values_[i];
            stamps_[i] = other.stamps_[i];
        }
        head_ = other.head_;
        size_ = other.size_;
        now_ = other.now_;
    }

    std::size_t length() const { return length_; }

private:
    std::size_t length_;
    StateBuffer<double> values_;
    StateBuffer<std::uint64_t> stamps_;  // push count at which each value came in
    std::size_t head_ = 0;
    std::size_t size_ = 1;
    std::uint64_t now_ = 0;
};

// The mean of the last `length` values pushed (a box filter), from a running
// sum in double; the ring starts full of `initial`.
class MovingAverage {
public:
    MovingAverage(std::size_t length, double initial)
        : length_(length), values_(length, initial), sum_(initial * static_cast<double>(length)) {}

    double push(double v) {
        sum_ += v - values_[position_];
        values_[position_] = v;
        position_ = position_ + 1 == length_ ? 0 : position_ + 1;
        return sum_ / static_cast<double>(length_);
    }

    void copy_from(const MovingAverage& other) {
        for (std::size_t i = 0; i < length_; ++i) {
            values_[i] = other.values_[i];
        }
        position_ = other.position_;
        sum_ = other.sum_;
    }

    std::size_t length() const { return length_; }

private:
    std::size_t length_;
    StateBuffer<double> values_;
    std::size_t position_ = 0;
    double sum_;
};

}  // namespace ondra
