// Processes: the program's own path, spawning helpers with a time limit,
// process names, bitness and the computer name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv {

struct ProgramPath {
  std::string directory;  // with its trailing '/'
  std::string file_name;  // without directory
};
// From /proc/self/exe; both empty when it cannot be read.
ProgramPath ReadProgramPath();
// The full path of a file the program starts or loads by name (a helper, a
// picture, the help page): always in the program's directory, never the
// current one. Empty when the directory is unknown, so nothing is taken from
// wherever the program was started.
std::string ProgramFile(const ProgramPath& path, const std::string& name);

// A started child process. Destroying a running child leaves it running
// (like a kept process handle being closed); Terminate() ends it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits at most timeout_ms for the child to end; true when it has ended
  // (its exit status is then in exit_code()).
  bool WaitFor(int timeout_ms);
  // Kills the child (SIGKILL) and reaps it.
  void Terminate();
  int exit_code() const { return exit_code_; }

 private:
  friend ChildProcess Spawn(const std::string&, const std::vector<std::string>&,
                            const std::string&, bool);
  pid_t pid_ = -1;
  int exit_code_ = -1;
  bool reaped_ = false;
};

// Starts `program` with `args` (argv[1..]) in `working_directory` (empty: the
// current one). hidden: standard input, output and error go to /dev/null.
// Returns a ChildProcess that is not started() when the program cannot run.
ChildProcess Spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::string& working_directory, bool hidden);

// Starts `program` in a session of its own (setsid), so that it outlives
// this process and its terminal; the child is not kept or waited for. Its
// standard streams are this process's. Returns its pid, or -1.
pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_directory);

// True on a 64-bit system (uname machine).
bool Is64BitSystem();
// True when the process runs with the system's bitness (its executable's ELF
// class matches); false when it cannot be told.
bool IsNativeProcess(pid_t pid);
// File name of the process's executable, or -1 when it cannot be read.
int ProcessImageName(pid_t pid, std::string* name);
// The host name, cut to size-1 bytes.
std::string ComputerName(size_t size = 256);

}  // namespace kv
