// bench_desktop_start: time from process start to the first shown main
// window of the desktop (Kelmora), side by side in one run with a bare Qt
// program that shows one window, both on the same private X server (Xvfb,
// xcb platform plugin).
//
//   bench_desktop_start [--quick] [--runs N]
//
// The desktop connects to the platform's servers at start: a stand-in of them
// runs at 127.0.0.30 on the hub's port, and the working folder's config.db
// chooses it as the work site. Each program keeps its working folder from
// run to run, as a user's desktop keeps its config.db. Each run starts the
// program in a fresh runtime folder, waits for the X server to map a window
// at least 1000 pixels wide (the main window), reads the program's peak
// memory (VmHWM) and ends it. The two programs alternate. Prints the median
// and best times, the ratio of the medians and the peak memory. Asserts
// nothing about speed; fails only when a window does not show.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "dvcommon/ProcStat.h"
#include "dvcommon/Spawn.h"
#include "settings/LocalConfigDb.h"
#include "standin/process.h"
#include "testsupport/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string binDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return self.substr(0, self.rfind('/'));
}

std::string makeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// A private X server; the display number is the one Xvfb chose and writes
// to its standard output once it accepts clients. Ended with this object.
struct Xvfb {
  testsupport::ChildProcess server;
  std::string display;
  bool start() {
    testsupport::ChildOptions options;
    options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    options.searchPath = true;
    options.stderrTo = testsupport::Output::kNull;
    if (!server.Start(options)) return false;
    const std::optional<std::string> number = server.ReadLine(testsupport::Stream::kStdout, 10000);
    if (number && !number->empty()) display = ":" + *number;
    return !display.empty();
  }
};

struct Sample {
  double ms = -1;
  long peakKib = -1;
};

const char kStandinHost[] = "127.0.0.30";

// A working folder whose config.db chooses the stand-in's host as the work
// site; empty on failure.
std::string newWorkFolder() {
  const std::string work = makeTempDir("bench-desk-work-");
  if (work.empty()) return work;
  desk::LocalConfigDb config(work + "/config.db");
  const int site = config.writeSite(-1, QStringLiteral("bench"), desk::kCloudSite,
                                    QString::fromLatin1(kStandinHost));
  config.setChosenSiteId(site);
  return site > 0 ? work : std::string();
}

// Starts the program in work and waits for its main window to be mapped.
Sample runOnce(xcb_connection_t* x, const std::string& program, const std::string& display,
               const std::string& work) {
  if (work.empty()) return Sample();
  const std::string runtime = makeTempDir("bench-desk-run-");
  const std::vector<std::string> env = testsupport::EnvironmentWith(
      {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime});

  dvcommon::SpawnOptions options;
  options.argv = {program};
  options.environment = env;
  options.workingDir = work;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.stdoutFd = devNull;
  options.stderrFd = devNull;
  const auto started = Clock::now();
  const pid_t pid = dvcommon::spawnProcess(options);
  ::close(devNull);
  Sample sample;
  if (pid <= 0) return sample;
  const auto deadline = started + std::chrono::seconds(60);
  const int fd = xcb_get_file_descriptor(x);
  while (sample.ms < 0 && Clock::now() < deadline) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
      if ((event->response_type & ~0x80) == XCB_MAP_NOTIFY) {
        auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        auto* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, map->window), nullptr);
        if (geometry && geometry->width >= 1000 && sample.ms < 0)
          sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::free(geometry);
      }
      std::free(event);
    }
    if (sample.ms >= 0) break;
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 50);
  }
  // Let it settle as a user would see it, then read its peak memory.
  ::usleep(300 * 1000);
  sample.peakKib = dvcommon::readProcStatusKib(pid, "VmHWM:");
  dvcommon::endProcess(pid);
  std::system(("rm -rf '" + runtime + "'").c_str());
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  if (!bench::ParseCountArgs(argc, argv, "bench_desktop_start", {{"runs", &runs, 2}})) return 2;
  standin::StandinProcess servers({"hub", "account", "permit", "appstore"}, {}, kStandinHost);
  if (!servers.Start(12321)) {
    std::fprintf(stderr, "bench_desktop_start: cannot start the stand-in servers at %s:12321\n",
                 kStandinHost);
    return 1;
  }
  Xvfb xvfb;
  if (!xvfb.start()) {
    std::fprintf(stderr, "bench_desktop_start: cannot start Xvfb\n");
    return 1;
  }
  xcb_connection_t* x = xcb_connect(xvfb.display.c_str(), nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "bench_desktop_start: cannot reach %s\n", xvfb.display.c_str());
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);

  struct Program {
    const char* label;
    std::string path;
    std::string work;
    std::vector<double> times;
    long peakKib = 0;
  } programs[] = {{"bare Qt window", binDir() + "/bench_bare_window", newWorkFolder(), {}, 0},
                  {"Kelmora desktop", binDir() + "/Kelmora", newWorkFolder(), {}, 0}};
  // One unmeasured start of each warms the file cache.
  for (Program& p : programs) runOnce(x, p.path, xvfb.display, p.work);
  for (int run = 0; run < runs; ++run) {
    for (Program& p : programs) {
      const Sample s = runOnce(x, p.path, xvfb.display, p.work);
      if (s.ms < 0) {
        std::fprintf(stderr, "bench_desktop_start: %s showed no window\n", p.label);
        return 1;
      }
      p.times.push_back(s.ms);
      p.peakKib = std::max(p.peakKib, s.peakKib);
    }
  }
  std::printf("start to first shown main window, %d runs each, xcb on Xvfb %s\n", runs,
              xvfb.display.c_str());
  std::printf("%-18s %10s %10s %14s\n", "program", "median ms", "best ms", "peak memory");
  for (const Program& p : programs)
    std::printf("%-18s %10.1f %10.1f %10ld KiB\n", p.label, median(p.times),
                *std::min_element(p.times.begin(), p.times.end()), p.peakKib);
  const double ratio = median(programs[1].times) / median(programs[0].times);
  std::printf("desktop / bare window: %.2f (target 1.5 or less); peak memory %.2f\n", ratio,
              static_cast<double>(programs[1].peakKib) / static_cast<double>(programs[0].peakKib));
  for (const Program& p : programs) std::system(("rm -rf '" + p.work + "'").c_str());
  xcb_disconnect(x);
  return 0;
}
