// Descriptors and children of processes as /proc shows them, for tests that
// look at the plug-in from outside: what a process holds, with which flags,
// and which of its children are still unreaped.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// The open descriptors of a process (0: this one) and what each refers to,
// as readlink of /proc/<pid>/fd/<n> gives it ("pipe:[123]", "socket:[45]",
// a path). The descriptor used to read the list is not among them.
std::map<int, std::string> OpenDescriptors(pid_t pid = 0);
// The file status and descriptor flags of /proc/<pid>/fdinfo/<fd> ("flags:",
// octal, O_CLOEXEC included); -1 when the descriptor is not open.
long DescriptorFlags(int fd, pid_t pid = 0);
bool IsCloseOnExec(int fd, pid_t pid = 0);
// The descriptors of `now` that `before` did not hold (by number and target).
std::map<int, std::string> NewDescriptors(const std::map<int, std::string>& before,
                                          const std::map<int, std::string>& now);
// The targets of a set of descriptors.
std::set<std::string> Targets(const std::map<int, std::string>& fds);

// The processes whose parent is `pid` (0: this one), zombies included.
std::vector<pid_t> ChildrenOf(pid_t pid = 0);
// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when there is
// no such process.
char ProcessState(pid_t pid);
// The start time of /proc/<pid>/stat (field 22, clock ticks after boot); ""
// when there is no such process.
std::string ProcessStartTime(pid_t pid);
// The command name of /proc/<pid>/comm, without its newline.
std::string ProcessName(pid_t pid);
// True while the process exists and has not exited (no zombie).
bool IsRunning(pid_t pid);
// Blocks until the child has exited, leaving it to be reaped by others.
void AwaitExit(pid_t child);
// True once the child has been reaped (by anyone): it is no child any more.
bool Reaped(pid_t child);

// Starts "sleep 60" the way a browser starts a helper program (nothing is
// closed on purpose: only close-on-exec applies) and returns once the child
// runs that program; -1 when it cannot be started. The caller kills and
// reaps it.
pid_t StartSleeper();
// Starts a child that exits at once: a zombie until it is reaped.
pid_t StartExitingChild();
// Reaps the child on another thread, `after` the start of look(), while
// look() runs: for lookups that must bear a process ending under them.
void ReapWhile(pid_t child, std::chrono::microseconds after, const std::function<void()>& look);
