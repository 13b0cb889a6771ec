#include "platform/named_objects.h"

#include <fcntl.h>

#include <utility>

namespace kv {

NamedSemaphore::NamedSemaphore(const std::string& name, unsigned initial)
    : name_("/" + name), sem_(sem_open(name_.c_str(), O_CREAT, 0600, initial)) {}

NamedSemaphore::~NamedSemaphore() { Close(); }

NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept { *this = std::move(o); }

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& o) noexcept {
  if (this != &o) {
    Close();
    name_ = std::move(o.name_);
    sem_ = std::exchange(o.sem_, SEM_FAILED);
  }
  return *this;
}

void NamedSemaphore::Close() {
  if (sem_ != SEM_FAILED) sem_close(sem_);
  sem_ = SEM_FAILED;
}

}  // namespace kv
