// Finding and ending the running sender for the updater: a process of the
// same user whose executable is named KorvelPcSender (compared ignoring
// case) and runs from the installation being updated; SIGTERM, a bounded
// wait for its orderly exit, then SIGKILL. A sender of another installation
// holds none of the files being replaced and is left alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace kv {

// The pid of the process running `dir` + `exe_name`, or -1. `dir` ends
// with '/'.
pid_t FindProcessByExeName(const std::string& exe_name, const std::string& dir);

enum class EndResult { kExited, kKilled, kGone, kFailed };
// Sends SIGTERM and waits up to `grace_ms` for the process to end, then
// SIGKILL and waits up to `kill_wait_ms` more. Uses a pidfd, so a reused pid
// is never signalled.
EndResult EndProcess(pid_t pid, int grace_ms, int kill_wait_ms = 3000);

}  // namespace kv
