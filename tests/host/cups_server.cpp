#include "cups_server.h"

#include <cups/cups.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace hosttest {

namespace fs = std::filesystem;

namespace {

// The queue's device: each job's bytes in "job-<id>.prn" of the folder the
// device names, written under a hidden name first so that a file seen is whole.
constexpr char kBackend[] = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct tavolyfile "Unknown" "Test file device"'; exit 0; fi
dir=${DEVICE_URI#tavolyfile:}
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$dir/.job-$1" && mv "$dir/.job-$1" "$dir/job-$1.prn"
)";

void write_text(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace

cups_server::cups_server(sandbox &box, std::string queue, std::vector<other_queue> others)
    : box_(box), queue_(std::move(queue)), root_(box.root() / "cups"), out_(root_ / "out") {
  for (const char *sub : {"bin/backend", "etc", "spool/tmp", "cache", "state", "log", "out"}) {
    fs::create_directories(root_ / sub);
  }
  for (const char *sub : {"daemon", "notifier"}) {
    fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, root_ / "bin" / sub);
  }
  const fs::path backend = root_ / "bin/backend/tavolyfile";
  write_text(backend, kBackend);
  // Not readable by others: the server runs it as its own user.
  fs::permissions(backend, fs::perms::owner_all);
  const std::string socket = (root_ / "cups.sock").string();
  write_text(root_ / "etc/cupsd.conf", "Listen " + socket +
                                           "\nLogLevel info\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                           "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                                           "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
  write_text(root_ / "etc/cups-files.conf",
             "ServerBin " + (root_ / "bin").string() + "\nServerRoot " + (root_ / "etc").string() +
                 "\nDataDir /usr/share/cups\nRequestRoot " + (root_ / "spool").string() + "\nTempDir " +
                 (root_ / "spool/tmp").string() + "\nCacheDir " + (root_ / "cache").string() + "\nStateDir " +
                 (root_ / "state").string() + "\nErrorLog " + (root_ / "log/error_log").string() +
                 "\nAccessLog " + (root_ / "log/access_log").string() + "\nPageLog " +
                 (root_ / "log/page_log").string() + "\nFileDevice No\n");
  others.insert(others.begin(), {queue_, device()});
  std::string printers;
  for (const other_queue &q : others) {
    printers += "<Printer " + q.name + ">\nDeviceURI " + q.device + "\nState Idle\nAccepting Yes\nShared No\n</Printer>\n";
  }
  write_text(root_ / "etc/printers.conf", printers);
  setenv("CUPS_SERVER", socket.c_str(), 1);
  cupsSetServer(socket.c_str());
}

cups_server::~cups_server() {
  stop();
  cupsSetServer(nullptr);
  unsetenv("CUPS_SERVER");
}

bool cups_server::start() {
  stop();
  pid_ = box_.start("/usr/sbin/cupsd", {"-f", "-c", (root_ / "etc/cupsd.conf").string(), "-s",
                                        (root_ / "etc/cups-files.conf").string()});
  return eventually(
      [&] {
        cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue_.c_str(), nullptr);
        if (dest == nullptr) return false;
        cupsFreeDests(1, dest);
        return true;
      });
}

void cups_server::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a paused server handles the TERM once going again
  stop_child(pid_);
  pid_ = -1;
}

void cups_server::pause() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // Stopped once the process says so ("T" after its name in /proc).
  eventually(
      [&] {
        const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        const std::size_t name_end = stat.rfind(')');
        return name_end != std::string::npos && stat.compare(name_end, 3, ") T") == 0;
      },
      5s);
}

void cups_server::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::vector<std::string> cups_server::printed() const {
  std::vector<std::pair<int, std::string>> jobs;
  for (const auto &entry : fs::directory_iterator(out_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("job-", 0) != 0) continue;
    jobs.emplace_back(std::atoi(name.c_str() + 4), read_file(entry.path()));
  }
  std::sort(jobs.begin(), jobs.end());
  std::vector<std::string> bytes;
  for (auto &job : jobs) bytes.push_back(std::move(job.second));
  return bytes;
}

bool cups_server::set_accepting(bool accepting) const {
  ipp_t *request = ippNewRequest(accepting ? IPP_OP_CUPS_ACCEPT_JOBS : IPP_OP_CUPS_REJECT_JOBS);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   queue_.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

}  // namespace hosttest
