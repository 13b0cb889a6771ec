#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kv {
namespace {

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int ElfClass(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char ident[5] = {};
  ssize_t n = read(fd, ident, sizeof ident);
  close(fd);
  if (n != 5 || std::memcmp(ident, "\x7f" "ELF", 4) != 0) return 0;
  return ident[4];  // 1 = 32-bit, 2 = 64-bit
}

}  // namespace

ProgramPath ReadProgramPath() {
  std::string exe = ReadLink("/proc/self/exe");
  ProgramPath p;
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return p;
  p.directory = exe.substr(0, slash + 1);
  p.file_name = exe.substr(slash + 1);
  return p;
}

std::string ProgramFile(const ProgramPath& path, const std::string& name) {
  if (path.directory.empty() || path.directory.front() != '/') return std::string();
  return path.directory + name;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    exit_code_ = o.exit_code_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Reap a child that already ended so no zombie is left; a running one goes
  // on by itself.
  if (pid_ > 0 && !reaped_) WaitFor(0);
}

bool ChildProcess::WaitFor(int timeout_ms) {
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      exit_code_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
      if (pidfd >= 0) close(pidfd);
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, left > 0 ? left : 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return false;
}

void ChildProcess::Terminate() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  WaitFor(5000);
}

ChildProcess Spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::string& working_directory, bool hidden) {
  ChildProcess child;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, working_directory.c_str());
  }
  if (hidden) {
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn (not posix_spawnp): a relative program name is resolved
  // against the working directory the child starts in.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // glibc reports a program that cannot be executed through rc.
  if (rc == 0) child.pid_ = pid;
  return child;
}

pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_directory) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, working_directory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling and an empty mask, whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool Is64BitSystem() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return std::strstr(u.machine, "64") != nullptr || std::strcmp(u.machine, "s390x") == 0;
}

bool IsNativeProcess(pid_t pid) {
  int cls = ElfClass("/proc/" + std::to_string(pid) + "/exe");
  if (cls == 0) return false;
  return (cls == 2) == Is64BitSystem();
}

int ProcessImageName(pid_t pid, std::string* name) {
  std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return -1;
  *name = exe.substr(slash + 1);
  return 0;
}

std::string ComputerName(size_t size) {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string n(buf);
  if (size == 0) return {};
  if (n.size() > size - 1) n.resize(size - 1);
  return n;
}

}  // namespace kv
