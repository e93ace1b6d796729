// kelmora-exec-record <record> <program> [argument...]: runs program and
// writes the command line of every program started on its way, by it and by
// each process it starts at any depth (whatever path or PATH they are found
// by), into the file <record>, each as soon as it is started: a test sees
// also the programs that end before it could look at /proc. Ends with the
// program's exit status; SIGTERM, SIGINT and SIGHUP are passed on to the
// program, and the processes still traced end with the recorder.
//
// The record, one line per start, written at once:
//
//   EXEC <pid> <word> <word> ...    the words of the new command line, each
//                                   with "\", blank, tab and line feed
//                                   written as \\, \s, \t and \n
//
// Processes are followed with ptrace: each new process and thread is traced
// from its start, and stops once right after each exec, when its command
// line is read.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "dvcommon/ProcStat.h"

namespace {

volatile sig_atomic_t g_program = 0;

void passOn(int signal) {
  if (g_program > 0) ::kill(g_program, signal);
}

std::string escaped(const std::string& word) {
  std::string out;
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The command line of pid as its "EXEC" line; one that ended (killed while
// it stopped) before its command line was read shows no words.
std::string execLine(pid_t pid) {
  std::string line = "EXEC " + std::to_string(pid);
  for (const std::string& word :
       dvcommon::cmdlineWords(dvcommon::readProcCmdline(pid).value_or(std::string())))
    line += ' ' + escaped(word);
  return line + '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelmora-exec-record <record> <program> [argument...]\n");
    return 2;
  }
  const int record = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (record < 0) {
    std::fprintf(stderr, "kelmora-exec-record: cannot write %s: %s\n", argv[1],
                 std::strerror(errno));
    return 2;
  }

  const pid_t program = ::fork();
  if (program < 0) return 2;
  if (program == 0) {
    // Traced from here; the stop lets the recorder set its options before
    // the program is started.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    ::raise(SIGSTOP);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "kelmora-exec-record: cannot start %s: %s\n", argv[2],
                 std::strerror(errno));
    _exit(127);
  }
  g_program = program;
  struct sigaction action {};
  action.sa_handler = passOn;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);

  int status = 0;
  if (::waitpid(program, &status, 0) != program || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "kelmora-exec-record: the program could not be traced\n");
    return 2;
  }
  // Every process and thread started by a traced one is traced too, stops
  // after each exec, and is killed if the recorder ends first.
  const long options = PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, program, nullptr, reinterpret_cast<void*>(options)) != 0) {
    std::fprintf(stderr, "kelmora-exec-record: cannot trace: %s\n", std::strerror(errno));
    ::kill(program, SIGKILL);
    return 2;
  }
  ::ptrace(PTRACE_CONT, program, nullptr, nullptr);

  // The traced processes and threads that have stopped once already; a new
  // one's first stop is the SIGSTOP that tracing starts it with.
  std::set<pid_t> known{program};
  int exitCode = 1;
  for (;;) {
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // nothing traced is left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      known.erase(pid);
      if (pid == program) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (!known.count(pid)) {
      known.insert(pid);
      if (signal == SIGSTOP) {
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        continue;
      }
    }
    if (signal == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        const std::string line = execLine(pid);
        if (::write(record, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          std::fprintf(stderr, "kelmora-exec-record: cannot write the record\n");
        }
      }
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    // A signal for the process goes on to it; a group stop (no signal
    // information) is left at once.
    siginfo_t info;
    const bool delivery = ::ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0;
    ::ptrace(PTRACE_CONT, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(delivery ? signal : 0)));
  }
  ::close(record);
  return exitCode;
}
