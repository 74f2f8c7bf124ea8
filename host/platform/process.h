// The process list and process start.
#pragma once

#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Processes whose executable's file name is exactly "name". The name is taken
// from the executable link, or from the first command-line word where the
// link cannot be read (a process of another account); never from the
// shortened command name.
std::vector<pid_t> find_processes(const std::string &name);
bool is_process_running(const std::string &name);
// Whether the process of this id still runs (a child this process started
// and lets go of is reaped as it ends).
bool process_alive(pid_t pid);

// The CPU time, in seconds, this thread has spent, or the thread given; 0
// when it cannot be read.
double thread_cpu_seconds();
double thread_cpu_seconds(pthread_t thread);

// Names a thread as the system's tools show it (15 characters at most).
void name_thread(pthread_t thread, const char *name);

// The bytes of memory this process holds resident (its working set); 0
// when that cannot be read.
unsigned long long resident_bytes();

// This process's environment as NAME=value entries.
std::vector<std::string> current_environment();

// Starts the executable at "path" with the arguments, in a process group of
// its own, with this process's folder and environment (or the one given) and
// no descriptor but the standard three. Does not wait for it; the child is
// reaped when it ends. True when the program was started; "started" then
// holds its process id.
bool start_process(const std::string &path, const std::vector<std::string> &arguments = {});
bool start_process(const std::string &path, const std::vector<std::string> &arguments,
                   const std::vector<std::string> &environment, pid_t *started = nullptr);

}  // namespace platform
