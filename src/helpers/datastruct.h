// Small data structures shared by several modules.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

// A first-in first-out queue of short byte strings (object ids) held in one
// contiguous buffer: one length byte plus the bytes per entry, instead of a
// separately allocated string each. The ids of a file's chunks (tens of
// millions for a large disk image) wait in such queues while its content
// is read.
class IdQueue {
 public:
  // std::invalid_argument for an id longer than 255 bytes.
  void push(std::string_view id) {
    if (id.size() > 255) throw std::invalid_argument("id of " + std::to_string(id.size()) + " bytes");
    buf_.push_back(static_cast<char>(id.size()));
    buf_.append(id);
    ++count_;
  }
  // Makes room for `n` more ids of `id_size` bytes each at once (a long
  // run of ids would otherwise grow the buffer to up to twice its need).
  void reserve_more(std::size_t n, std::size_t id_size) { buf_.reserve(buf_.size() + n * (1 + id_size)); }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The oldest id; the queue must not be empty.
  std::string_view front() const {
    const auto n = static_cast<unsigned char>(buf_[head_]);
    return std::string_view(buf_).substr(head_ + 1, n);
  }
  void pop() {
    head_ += 1 + static_cast<unsigned char>(buf_[head_]);
    --count_;
    if (count_ == 0) {
      buf_.clear();
      head_ = 0;
    } else if (head_ > (std::size_t{1} << 20) && head_ > buf_.size() / 2) {
      // Space of popped ids is given back now and then, not per pop.
      buf_.erase(0, head_);
      head_ = 0;
    }
  }
  void clear() {
    buf_.clear();
    head_ = 0;
    count_ = 0;
  }

 private:
  std::string buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vorn
