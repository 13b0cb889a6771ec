// Named kernel objects shared with helper processes: POSIX named semaphores
// stand in for named mutexes and events ("/KVDC_TextureMutex1" ...), POSIX
// shared memory for named file mappings ("/KVDCInfoMemory1234"). Names are
// given without the leading '/', which the wrappers add.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  // Opens or creates "/<name>" with the initial value (1: an unowned mutex).
  // The object stays in the system when this handle closes.
  NamedSemaphore(const std::string& name, unsigned initial);
  // Creates "/<name>" afresh for this process, which owns it: an object of
  // that name left by a process that died (perhaps while holding it) is
  // removed first, and the object is removed again when this handle closes.
  // Only the single running instance of the program may call this.
  static NamedSemaphore CreateOwned(const std::string& name, unsigned initial);
  // Opens "/<name>" only if it exists (not valid() otherwise).
  static NamedSemaphore OpenExisting(const std::string& name);
  ~NamedSemaphore();
  NamedSemaphore(NamedSemaphore&& o) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& o) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool valid() const { return sem_ != SEM_FAILED; }
  const std::string& name() const { return name_; }
  // Decrements without waiting; false when the value is 0 (or no handle).
  bool TryWait();
  void Post();
  // The current value (0 without a handle).
  int Value() const;
  // Closes the handle; the object itself stays for other holders unless this
  // handle owns it.
  void Close();

 private:
  std::string name_;
  sem_t* sem_ = SEM_FAILED;
  bool owned_ = false;
};

// An auto-reset event over a named semaphore whose value stays 0 or 1:
// Set posts only when the value is 0, Test takes the signal without waiting.
// A holder may post between another's look at the value and its post; Set
// takes the surplus back, so the value settles at 1.
class NamedEvent {
 public:
  NamedEvent() = default;
  // Opens "/<name>", creating it non-signalled when it does not exist.
  static NamedEvent OpenOrCreate(const std::string& name);
  // Opens "/<name>" only if it exists.
  static NamedEvent OpenExisting(const std::string& name);

  bool valid() const { return sem_.valid(); }
  void Set();
  void Reset();
  // True when the event was signalled; it is reset by the test.
  bool Test() { return sem_.TryWait(); }
  void Close() { sem_.Close(); }

 private:
  NamedSemaphore sem_;
};

// A mapped POSIX shared memory object.
class SharedMemory {
 public:
  SharedMemory() = default;
  // Creates "/<name>" (replacing an object of that name) with `size` bytes,
  // zero-filled, and maps it. The object stays until unlinked.
  static SharedMemory Create(const std::string& name, size_t size);
  // Opens and maps the first `size` bytes of an existing "/<name>"; not
  // valid() when it is missing, smaller than `size` (or size is 0), or
  // belongs to another user.
  static SharedMemory Open(const std::string& name, size_t size);
  ~SharedMemory();
  SharedMemory(SharedMemory&& o) noexcept;
  SharedMemory& operator=(SharedMemory&& o) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  bool valid() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Unmaps; the object stays.
  void Close();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Removes the named semaphore or shared memory object "/<name>", if any.
void UnlinkNamedSemaphore(const std::string& name);
void UnlinkSharedMemory(const std::string& name);
// Names (without '/') of this user's named semaphores and shared memory
// objects that begin with `prefix`; semaphores are listed as "sem:<name>",
// memory as "shm:<name>".
std::vector<std::string> ListNamedObjects(const std::string& prefix);

}  // namespace kv
