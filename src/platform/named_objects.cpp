#include "platform/named_objects.h"

#include <fcntl.h>

#include <utility>

namespace kv {

NamedSemaphore::NamedSemaphore(const std::string& name, unsigned initial)
    : name_("/" + name), sem_(sem_open(name_.c_str(), O_CREAT, 0600, initial)) {}

NamedSemaphore NamedSemaphore::CreateOwned(const std::string& name, unsigned initial) {
  NamedSemaphore s;
  s.name_ = "/" + name;
  sem_unlink(s.name_.c_str());  // a leftover of a run that was killed
  s.sem_ = sem_open(s.name_.c_str(), O_CREAT | O_EXCL, 0600, initial);
  s.owned_ = s.sem_ != SEM_FAILED;
  return s;
}

NamedSemaphore::~NamedSemaphore() { Close(); }

NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept { *this = std::move(o); }

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& o) noexcept {
  if (this != &o) {
    Close();
    name_ = std::move(o.name_);
    sem_ = std::exchange(o.sem_, SEM_FAILED);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

void NamedSemaphore::Close() {
  if (sem_ != SEM_FAILED) sem_close(sem_);
  if (owned_) sem_unlink(name_.c_str());
  sem_ = SEM_FAILED;
  owned_ = false;
}

}  // namespace kv
