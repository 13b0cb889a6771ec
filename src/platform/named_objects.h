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
  NamedSemaphore(const std::string& name, unsigned initial);
  ~NamedSemaphore();
  NamedSemaphore(NamedSemaphore&& o) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& o) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool valid() const { return sem_ != SEM_FAILED; }
  const std::string& name() const { return name_; }
  // Closes the handle; the object itself stays for other holders.
  void Close();

 private:
  std::string name_;
  sem_t* sem_ = SEM_FAILED;
};

}  // namespace kv
