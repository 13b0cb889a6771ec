#include "platform/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

NamedSemaphore NamedSemaphore::OpenExisting(const std::string& name) {
  NamedSemaphore s;
  s.name_ = "/" + name;
  s.sem_ = sem_open(s.name_.c_str(), 0);
  return s;
}

NamedSemaphore::~NamedSemaphore() {
  Close();
}

NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept {
  *this = std::move(o);
}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& o) noexcept {
  if (this != &o) {
    Close();
    name_ = std::move(o.name_);
    sem_ = std::exchange(o.sem_, SEM_FAILED);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

bool NamedSemaphore::TryWait() {
  if (sem_ == SEM_FAILED) return false;
  while (sem_trywait(sem_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void NamedSemaphore::Post() {
  if (sem_ != SEM_FAILED) sem_post(sem_);
}

int NamedSemaphore::Value() const {
  int v = 0;
  if (sem_ == SEM_FAILED || sem_getvalue(sem_, &v) != 0) return 0;
  return v;
}

void NamedSemaphore::Close() {
  if (sem_ != SEM_FAILED) sem_close(sem_);
  if (owned_) sem_unlink(name_.c_str());
  sem_ = SEM_FAILED;
  owned_ = false;
}

NamedEvent NamedEvent::OpenOrCreate(const std::string& name) {
  NamedEvent e;
  e.sem_ = NamedSemaphore(name, 0);
  return e;
}

NamedEvent NamedEvent::OpenExisting(const std::string& name) {
  NamedEvent e;
  e.sem_ = NamedSemaphore::OpenExisting(name);
  return e;
}

void NamedEvent::Set() {
  if (sem_.Value() == 0) sem_.Post();
  while (sem_.Value() > 1 && sem_.TryWait()) {
  }
}

void NamedEvent::Reset() {
  while (sem_.TryWait()) {
  }
}

SharedMemory SharedMemory::Create(const std::string& name, size_t size) {
  SharedMemory m;
  if (size == 0) return m;
  const std::string path = "/" + name;
  shm_unlink(path.c_str());
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return m;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      m.data_ = static_cast<uint8_t*>(p);
      m.size_ = size;
    }
  }
  close(fd);
  if (!m.valid()) shm_unlink(path.c_str());
  return m;
}

SharedMemory SharedMemory::Open(const std::string& name, size_t size) {
  SharedMemory m;
  if (size == 0) return m;
  const std::string path = "/" + name;
  const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return m;
  struct stat st {};
  // Mapping past the object's end would fault on access: a short object is
  // refused, and so is one another user made under this name.
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) >= size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      m.data_ = static_cast<uint8_t*>(p);
      m.size_ = size;
    }
  }
  close(fd);
  return m;
}

SharedMemory::~SharedMemory() {
  Close();
}

SharedMemory::SharedMemory(SharedMemory&& o) noexcept {
  *this = std::move(o);
}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    Close();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void SharedMemory::Close() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void UnlinkNamedSemaphore(const std::string& name) {
  sem_unlink(("/" + name).c_str());
}

void UnlinkSharedMemory(const std::string& name) {
  shm_unlink(("/" + name).c_str());
}

std::vector<std::string> ListNamedObjects(const std::string& prefix) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/dev/shm"), closedir);
  if (!dir) return out;
  const uid_t me = geteuid();
  while (dirent* e = readdir(dir.get())) {
    const std::string n = e->d_name;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != me) {
      continue;
    }
    if (n.rfind("sem." + prefix, 0) == 0) {
      out.push_back("sem:" + n.substr(4));
    } else if (n.rfind(prefix, 0) == 0) {
      out.push_back("shm:" + n);
    }
  }
  return out;
}

}  // namespace kv
