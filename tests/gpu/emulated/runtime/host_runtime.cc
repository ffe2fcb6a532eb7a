// The host stand-in of the CUDA runtime (cuda_runtime_api.h) and its test controls
// (host_runtime_control.h).
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "gpu/shared_memory.cuh"
#include "host_runtime_control.h"

namespace ombrix::emulation {
namespace {

// Fill of fresh device memory and of every block's shared memory: as floats a large negative
// value, which sorts first and shows up in any result that reads an entry nobody wrote.
constexpr unsigned char kPoison = 0xFA;
// Alignment that cudaMalloc asks of operator new and cudaFree passes back to operator delete; the
// two must agree for the aligned delete to match the aligned new.
constexpr size_t kDeviceAlignment = 256;

// Process-wide device state behind one mutex; every runtime call and test control below locks it
// before touching any field, and a sticky error other than cudaSuccess makes most calls return it
// until ResetDevice.
struct Runtime {
  std::mutex mutex;
  // Keyed by exact start address, so cudaFree accepts only pointers cudaMalloc returned, and
  // IsDeviceRange finds the allocation starting at or before an address with one upper_bound.
  std::map<uintptr_t, size_t> allocations;  // start address -> bytes
  std::map<const void*, int> shared_limits;  // kernel -> its dynamic shared memory attribute
  cudaError_t sticky = cudaSuccess;
  // Empty means no injected failure; otherwise the number of cudaMalloc calls that still succeed
  // before one fails.
  std::optional<uint64_t> fail_allocation_after;
  // Taken out and cleared by the next LaunchGrid, so a hook runs at most once.
  std::function<void()> before_launch;
  LaunchRecord last_launch;
  uint64_t launches = 0;
};

Runtime& State() {
  static Runtime runtime;
  return runtime;
}

// Per host thread, so an error recorded on one thread is not returned by cudaGetLastError on
// another; only the sticky error is shared.
thread_local cudaError_t last_error = cudaSuccess;

// Only failures overwrite last_error; a later success leaves an earlier error in place until
// cudaGetLastError clears it.
cudaError_t Record(cudaError_t status) {
  if (status != cudaSuccess) last_error = status;
  return status;
}

cudaError_t StickyError() {
  std::lock_guard lock(State().mutex);
  return State().sticky;
}

// True when [address, address + bytes) lies inside one live allocation.
bool IsDeviceRange(const void* address, size_t bytes) {
  // Reads allocations without locking; every caller already holds State().mutex.
  const Runtime& runtime = State();
  const auto start = reinterpret_cast<uintptr_t>(address);
  auto it = runtime.allocations.upper_bound(start);
  if (it == runtime.allocations.begin()) return false;
  --it;
  // Compares offsets rather than computing start + bytes, which could wrap; testing bytes <= size
  // first keeps the right side from wrapping. Example: allocation at 0x1000 of 256 bytes, start
  // 0x10F0 with 16 bytes gives offset 240 <= 256 - 16, true; with 17 bytes 240 > 239, false.
  return start >= it->first && bytes <= it->second && start - it->first <= it->second - bytes;
}

// A block's dynamic shared memory: exactly the launched size, 16-byte aligned, on the heap, where
// AddressSanitizer (which the emulated tests are built with) reports any access past its end.
class SharedArea {
 public:
  // A zero-byte launch still gets one byte so operator new returns a real pointer; Poison then
  // writes nothing because it uses bytes_.
  explicit SharedArea(size_t bytes)
      : bytes_(bytes), area_(static_cast<char*>(::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{16}))) {}
  ~SharedArea() { ::operator delete(area_, std::align_val_t{16}); }
  SharedArea(const SharedArea&) = delete;
  SharedArea& operator=(const SharedArea&) = delete;

  void Poison() { std::memset(area_, kPoison, bytes_); }
  void* data() const { return area_; }

 private:
  size_t bytes_;
  char* area_;
};

// Host threads that run the CUDA threads of launches, kept from one launch to the next (starting
// a thread costs more than most emulated kernels). One launch at a time uses them; thread i runs
// CUDA thread i of every block.
class WorkerPool {
 public:
  // Sets stop before releasing each semaphore so the woken Loop returns instead of running a task;
  // join then waits for every thread.
  ~WorkerPool() {
    for (auto& worker : workers_) {
      worker->stop = true;
      worker->start.release();
    }
    for (auto& worker : workers_) worker->thread.join();
  }

  // Runs task(i) on workers 0 .. count - 1 and waits for all of them.
  void Run(unsigned int count, const std::function<void(unsigned int)>& task) {
    // Serializes launches, since task_ and done_ are single slots shared by all workers.
    std::lock_guard run(run_mutex_);
    // Workers are created on demand and never removed, so the pool grows to the largest block
    // launched and smaller launches use only its first count threads.
    while (workers_.size() < count) {
      // Each Worker sits behind a unique_ptr so growing the vector does not move the Worker whose
      // reference the new thread holds.
      auto worker = std::make_unique<Worker>();
      Worker& self = *worker;
      const auto index = static_cast<unsigned int>(workers_.size());
      worker->thread = std::thread([this, &self, index] { Loop(self, index); });
      workers_.push_back(std::move(worker));
    }
    std::latch done(count);
    // Stored before the releases; each release orders these stores before the matching worker's
    // acquire.
    task_ = &task;
    done_ = &done;
    for (unsigned int i = 0; i < count; ++i) workers_[i]->start.release();
    // Returns only after count workers have counted down, so task and done, both owned by the
    // caller, outlive every use.
    done.wait();
  }

 private:
  struct Worker {
    std::binary_semaphore start{0};
    bool stop = false;
    std::thread thread;
  };

  // index is fixed when the thread starts, so worker i always runs task(i).
  void Loop(Worker& worker, unsigned int index) {
    for (;;) {
      worker.start.acquire();
      if (worker.stop) return;
      (*task_)(index);
      done_->count_down();
    }
  }

  std::mutex run_mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  const std::function<void(unsigned int)>* task_ = nullptr;
  std::latch* done_ = nullptr;
};

WorkerPool& Workers() {
  static WorkerPool pool;
  return pool;
}

// Set by RunGrid on each worker thread; __syncthreads and HostBlockSharedMemory read them on the
// calling thread.
thread_local std::barrier<>* block_barrier = nullptr;
thread_local void* block_shared = nullptr;

bool ValidConfiguration(dim3 grid, dim3 block) {
  // Counted in 64 bits so the product cannot wrap. Each dimension can pass its own bound while the
  // product fails: block 32 x 32 x 2 has 2048 threads, above 1024.
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  return block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
         threads <= 1024 && grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= 2147483647u &&
         grid.y <= 65535 && grid.z <= 65535;
}

// Runs the grid block after block, one host thread per CUDA thread; false when a thread threw.
bool RunGrid(dim3 grid, dim3 block, size_t shared_bytes, const std::function<void()>& thread_body) {
  // ValidConfiguration has capped this at 1024, so unsigned int holds it.
  const unsigned int threads = block.x * block.y * block.z;
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  // One area serves every block and is re-poisoned between blocks, so its address never changes
  // and block_shared is set once per thread.
  SharedArea shared(shared_bytes);
  shared.Poison();
  // Behind a pointer because a barrier cannot be reset: once every thread has dropped out,
  // next_block builds a new one for the next block.
  auto barrier = std::make_unique<std::barrier<>>(threads);
  uint64_t current = 0;
  std::atomic<bool> failed{false};
  // Runs once all threads have left a block: the next block gets fresh shared memory and barrier.
  auto next_block = [&]() noexcept {
    // Runs on the last thread to reach between_blocks, before any thread is released, so all
    // threads see the new current and barrier at the loop top. With 3 blocks, current goes 1, 2,
    // then 3, which ends every thread's loop.
    if (++current < blocks) {
      shared.Poison();
      barrier = std::make_unique<std::barrier<>>(threads);
    }
  };
  std::barrier between_blocks(threads, next_block);
  Workers().Run(threads, [&](unsigned int t) {
    // Splits the flat index x first: with block 8 x 4 x 2, t = 37 gives x 5, y 0, z 1.
    threadIdx = {t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
    blockDim = block;
    gridDim = grid;
    block_shared = shared.data();
    while (current < blocks) {
      const uint64_t b = current;
      // The same x-first split of the block number: grid 3 x 2 x 2, b = 7 gives block (1, 0, 1).
      blockIdx = {static_cast<unsigned int>(b % grid.x), static_cast<unsigned int>(b / grid.x % grid.y),
                  static_cast<unsigned int>(b / (uint64_t{grid.x} * grid.y))};
      block_barrier = barrier.get();
      try {
        thread_body();
      } catch (...) {
        // A throw only marks the launch failed; the thread still drops out and waits below, so the
        // other threads and later blocks keep running.
        failed = true;
      }
      // A thread that has finished no longer takes part in the block's barriers.
      block_barrier->arrive_and_drop();
      // No thread starts the next block until every thread has finished this one.
      between_blocks.arrive_and_wait();
    }
  });
  // failed is atomic because several workers may set it at once.
  return !failed;
}

}  // namespace

cudaError_t LaunchGrid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                       const std::function<void()>& thread_body) {
  std::function<void()> hook;
  {
    std::lock_guard lock(State().mutex);
    // Taken out under the lock but run without it, so the hook can call runtime functions or test
    // controls that lock the same non-recursive mutex.
    hook = std::exchange(State().before_launch, {});
  }
  if (hook) hook();
  {
    Runtime& runtime = State();
    std::lock_guard lock(runtime.mutex);
    // Checks run in order: sticky error, configuration, then the kernel's shared memory limit; a
    // refused launch is neither recorded nor counted.
    if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
    if (!ValidConfiguration(grid, block)) return Record(cudaErrorInvalidConfiguration);
    const auto limit = runtime.shared_limits.find(kernel);
    const size_t allowed = limit == runtime.shared_limits.end() ? kDefaultSharedLimit : limit->second;
    if (shared_bytes > allowed) return Record(cudaErrorInvalidValue);
    // Recorded before the grid runs, so LastLaunch and LaunchCount include launches whose threads
    // threw.
    runtime.last_launch = {grid, block, shared_bytes};
    ++runtime.launches;
  }
  // A thread that threw does not fail this call; it becomes the sticky cudaErrorLaunchFailure that
  // the next runtime call, such as cudaDeviceSynchronize, reports.
  if (!RunGrid(grid, block, shared_bytes, thread_body)) {
    std::lock_guard lock(State().mutex);
    State().sticky = cudaErrorLaunchFailure;
  }
  return cudaSuccess;
}

void FailAllocationAfter(uint64_t successes) {
  std::lock_guard lock(State().mutex);
  State().fail_allocation_after = successes;
}

void BeforeNextLaunch(std::function<void()> hook) {
  std::lock_guard lock(State().mutex);
  State().before_launch = std::move(hook);
}

LaunchRecord LastLaunch() {
  std::lock_guard lock(State().mutex);
  return State().last_launch;
}

uint64_t LaunchCount() {
  std::lock_guard lock(State().mutex);
  return State().launches;
}

size_t LiveAllocations() {
  std::lock_guard lock(State().mutex);
  return State().allocations.size();
}

void ResetDevice() {
  Runtime& runtime = State();
  std::lock_guard lock(runtime.mutex);
  runtime.sticky = cudaSuccess;
  runtime.shared_limits.clear();
  runtime.fail_allocation_after.reset();
  runtime.before_launch = {};
  runtime.launches = 0;
  // Clears only the calling thread's last error; last_launch and allocations are kept.
  last_error = cudaSuccess;
}

}  // namespace ombrix::emulation

namespace ombrix::internal::gpu {

// Returns the area RunGrid set for the calling worker thread; every thread of a block gets the
// same area.
void* HostBlockSharedMemory() { return ombrix::emulation::block_shared; }

}  // namespace ombrix::internal::gpu

using ombrix::emulation::Record;
using ombrix::emulation::State;

// Waits only for threads of the current block that have not yet returned, since finished threads
// dropped out of this barrier.
void __syncthreads() { ombrix::emulation::block_barrier->arrive_and_wait(); }

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  if (pointer == nullptr) return Record(cudaErrorInvalidValue);
  // After FailAllocationAfter(2), two calls succeed and count down to 0, the third fails and
  // clears the injection, and later calls succeed again. A zero-byte request counts as a success.
  if (runtime.fail_allocation_after.has_value()) {
    if (*runtime.fail_allocation_after == 0) {
      runtime.fail_allocation_after.reset();
      return Record(cudaErrorMemoryAllocation);
    }
    --*runtime.fail_allocation_after;
  }
  // Returns null and records nothing, so LiveAllocations does not change.
  if (bytes == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  // nothrow so an exhausted heap yields cudaErrorMemoryAllocation instead of an exception.
  void* memory = ::operator new(bytes, std::align_val_t{ombrix::emulation::kDeviceAlignment}, std::nothrow);
  if (memory == nullptr) return Record(cudaErrorMemoryAllocation);
  std::memset(memory, ombrix::emulation::kPoison, bytes);
  runtime.allocations[reinterpret_cast<uintptr_t>(memory)] = bytes;
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  if (pointer == nullptr) return cudaSuccess;
  // Only an exact start address erases an entry; a pointer into the middle of an allocation, or
  // one already freed, gets cudaErrorInvalidValue and is not deleted.
  if (runtime.allocations.erase(reinterpret_cast<uintptr_t>(pointer)) == 0) return Record(cudaErrorInvalidValue);
  ::operator delete(pointer, std::align_val_t{ombrix::emulation::kDeviceAlignment});
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  if (bytes == 0) return cudaSuccess;
  // Only the device side of a copy is checked against live allocations; the host side is checked
  // only for null, and a host-to-host kind sets neither flag.
  const bool to_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool from_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (destination == nullptr || source == nullptr ||
      (to_device && !ombrix::emulation::IsDeviceRange(destination, bytes)) ||
      (from_device && !ombrix::emulation::IsDeviceRange(source, bytes))) {
    return Record(cudaErrorInvalidValue);
  }
  std::memcpy(destination, source, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* destination, int value, size_t bytes) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  if (bytes == 0) return cudaSuccess;
  if (!ombrix::emulation::IsDeviceRange(destination, bytes)) return Record(cudaErrorInvalidValue);
  // memset stores value converted to unsigned char in every byte.
  std::memset(destination, value, bytes);
  return cudaSuccess;
}

// Returns the sticky error and, through Record, also stores it as this thread's last error.
cudaError_t cudaDeviceSynchronize() { return Record(ombrix::emulation::StickyError()); }

cudaError_t cudaGetLastError() {
  const cudaError_t sticky = ombrix::emulation::StickyError();
  // Clears this thread's error but not the sticky one, which keeps taking precedence until
  // ResetDevice.
  const cudaError_t last = std::exchange(ombrix::emulation::last_error, cudaSuccess);
  return sticky != cudaSuccess ? sticky : last;
}

cudaError_t cudaPeekAtLastError() {
  const cudaError_t sticky = ombrix::emulation::StickyError();
  return sticky != cudaSuccess ? sticky : ombrix::emulation::last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device) {
  const cudaError_t sticky = ombrix::emulation::StickyError();
  if (sticky != cudaSuccess) return Record(sticky);
  if (device == nullptr) return Record(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  // Only the maximum dynamic shared memory attribute is accepted; a value from 0 to
  // kOptInSharedLimit replaces kDefaultSharedLimit for launches of that kernel address, lowering
  // it as well as raising it.
  if (kernel == nullptr || attribute != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
      static_cast<size_t>(value) > ombrix::emulation::kOptInSharedLimit) {
    return Record(cudaErrorInvalidValue);
  }
  runtime.shared_limits[kernel] = value;
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* kernel) {
  auto& runtime = State();
  std::lock_guard lock(runtime.mutex);
  if (runtime.sticky != cudaSuccess) return Record(runtime.sticky);
  if (attributes == nullptr || kernel == nullptr) return Record(cudaErrorInvalidValue);
  const auto limit = runtime.shared_limits.find(kernel);
  // A kernel never given the attribute reports kDefaultSharedLimit, the same default LaunchGrid
  // applies.
  attributes->maxDynamicSharedSizeBytes = static_cast<int>(
      limit == runtime.shared_limits.end() ? ombrix::emulation::kDefaultSharedLimit : limit->second);
  return cudaSuccess;
}
