#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

namespace burrow::platform {

// A large buffer whose pages cost memory only once they are written: mapped, not allocated, so
// that it never comes from (or stays in) the heap.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size) : size_(size) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(mapped);
  }
  ~PageBuffer() { ::munmap(data_, size_); }

  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::span<uint8_t> Span() const { return {data_, size_}; }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
};

}  // namespace burrow::platform
