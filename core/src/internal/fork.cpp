#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "velna/handles.h"

namespace velna::internal {
namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Counting starts before the first handle is made: a fork before it
  // leaves no handle to tell apart.
  static const bool counting = ::pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)counting;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace velna::internal
