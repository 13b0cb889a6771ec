// Named kernel objects shared with helper processes: POSIX named semaphores
// stand in for named mutexes and events ("/KVDC_TextureMutex1" ...).
#pragma once

#include <semaphore.h>

#include <string>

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
  ~NamedSemaphore();
  NamedSemaphore(NamedSemaphore&& o) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& o) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool valid() const { return sem_ != SEM_FAILED; }
  const std::string& name() const { return name_; }
  // Closes the handle; the object itself stays for other holders unless this
  // handle owns it.
  void Close();

 private:
  std::string name_;
  sem_t* sem_ = SEM_FAILED;
  bool owned_ = false;
};

}  // namespace kv
