#include "host/platform/raw_printer.h"

#include <cups/cups.h>

#include <strings.h>

#include <chrono>

namespace platform {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// How often a call the server is silent on looks whether to go on waiting.
constexpr double kSilenceCheckSeconds = 0.25;

http_t *connect_server() {
  return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                      nullptr);
}

// One call on a connection of its own: the library would otherwise wait on
// a silent server for as long as it stays silent.
class server_call {
 public:
  explicit server_call(const std::atomic<bool> *give_up)
      : give_up_(give_up), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(kServerCallLimitSeconds)) {
    if (!giving_up()) http_ = connect_server();
    if (http_ != nullptr) httpSetTimeout(http_, kSilenceCheckSeconds, keep_waiting, this);
  }
  ~server_call() {
    if (http_ != nullptr) httpClose(http_);
  }
  server_call(const server_call &) = delete;
  server_call &operator=(const server_call &) = delete;

  http_t *http() const { return http_; }
  bool given_up() const { return given_up_; }
  // Why the call failed, once it has.
  std::string failure() const {
    if (given_up_ || giving_up()) return "the print server did not answer";
    const char *why = cupsLastErrorString();
    const std::string told = why != nullptr && *why != '\0' ? std::string(why) : std::string();
    if (http_ == nullptr) return "the print server could not be reached" + (told.empty() ? "" : ": " + told);
    return told.empty() ? "the print system refused the job" : told;
  }

 private:
  bool giving_up() const {
    return (give_up_ != nullptr && give_up_->load()) || std::chrono::steady_clock::now() >= deadline_;
  }
  static int keep_waiting(http_t *, void *self) {
    auto *call = static_cast<server_call *>(self);
    if (!call->giving_up()) return 1;
    call->given_up_ = true;
    return 0;
  }

  const std::atomic<bool> *give_up_;
  std::chrono::steady_clock::time_point deadline_;
  http_t *http_ = nullptr;
  bool given_up_ = false;
};

// Calls "visit" with each queue's name and device; stops when it returns false.
template <typename Visit>
void for_each_queue(Visit visit) {
  cups_dest_t *dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance != nullptr) continue;
    const char *uri = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
    if (!visit(std::string(dests[i].name), std::string(uri != nullptr ? uri : ""))) break;
  }
  cupsFreeDests(count, dests);
}

}  // namespace

raw_printer::~raw_printer() { close(); }

void raw_printer::fail() {
  error_ = static_cast<int>(cupsLastError());
  if (error_ == 0) error_ = static_cast<int>(IPP_STATUS_ERROR_INTERNAL);
}

bool raw_printer::open(const std::string &name) {
  close();
  http_ = connect_server();
  if (http_ == nullptr) {
    fail();
    return false;
  }
  cups_dest_t *dest = cupsGetNamedDest(http_, name.c_str(), nullptr);
  if (dest == nullptr) {
    fail();
    close();
    return false;
  }
  cupsFreeDests(1, dest);
  name_ = name;
  error_ = 0;
  return true;
}

bool raw_printer::start_doc(const std::string &title) {
  if (http_ == nullptr || job_ != 0) return false;
  job_ = cupsCreateJob(http_, name_.c_str(), title.c_str(), 0, nullptr);
  if (job_ == 0) {
    fail();
    return false;
  }
  if (cupsStartDocument(http_, name_.c_str(), job_, title.c_str(), CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    fail();
    cupsCancelJob2(http_, name_.c_str(), job_, 0);
    job_ = 0;
    return false;
  }
  return true;
}

bool raw_printer::write(const char *data, std::size_t length) {
  if (http_ == nullptr || job_ == 0) return false;
  if (length == 0) return true;
  if (cupsWriteRequestData(http_, data, length) != HTTP_STATUS_CONTINUE) {
    fail();
    return false;
  }
  return true;
}

bool raw_printer::end_doc() {
  if (http_ == nullptr || job_ == 0) return false;
  const ipp_status_t status = cupsFinishDocument(http_, name_.c_str());
  job_ = 0;
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    fail();
    return false;
  }
  return true;
}

void raw_printer::close() {
  if (http_ == nullptr) return;
  if (job_ != 0) {
    // The half-sent document cannot be finished on this connection: a new
    // one cancels its job.
    httpClose(http_);
    http_ = connect_server();
    if (http_ != nullptr) cupsCancelJob2(http_, name_.c_str(), job_, 0);
    job_ = 0;
  }
  if (http_ != nullptr) httpClose(http_);
  http_ = nullptr;
}

std::string queue_problem(const std::string &name, const std::atomic<bool> *give_up) {
  server_call call(give_up);
  if (call.http() == nullptr) return call.failure();
  // Asked as one request: the library's look-up of a named queue tries
  // other ways for a minute once the server has not answered.
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t *response = cupsDoRequest(call.http(), request, "/");
  const ipp_status_t status = cupsLastError();
  ippDelete(response);
  if (response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE) return {};
  if (status == IPP_STATUS_ERROR_NOT_FOUND && !call.given_up()) return "the print system has no such queue";
  return call.failure();
}

std::string print_file(const std::string &queue, const std::string &path, const std::string &title,
                       const std::vector<std::pair<std::string, std::string>> &options,
                       const std::atomic<bool> *give_up) {
  server_call call(give_up);
  if (call.http() == nullptr) return call.failure();
  int count = 0;
  cups_option_t *given = nullptr;
  for (const auto &[name, value] : options) count = cupsAddOption(name.c_str(), value.c_str(), count, &given);
  const int job = cupsPrintFile2(call.http(), queue.c_str(), path.c_str(), title.c_str(), count, given);
  cupsFreeOptions(count, given);
  return job > 0 ? std::string() : call.failure();
}

int queued_jobs(const std::string &name, int limit, const std::atomic<bool> *give_up) {
  server_call call(give_up);
  if (call.http() == nullptr) return 0;
  cups_job_t *jobs = nullptr;
  const int count = cupsGetJobs2(call.http(), &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  if (count < 0) return 0;
  cupsFreeJobs(count, jobs);
  return count < limit ? count : limit;
}

std::vector<print_queue> print_queues() {
  std::vector<print_queue> queues;
  for_each_queue([&](const std::string &queue, const std::string &device) {
    queues.push_back({queue, device});
    return true;
  });
  return queues;
}

std::string port_of_printer(const std::string &name) {
  std::string port;
  for_each_queue([&](const std::string &queue, const std::string &device) {
    if (strcasecmp(queue.c_str(), name.c_str()) != 0) return true;
    port = device;
    return false;
  });
  return port;
}

std::string printer_on_port(const std::string &port) {
  std::string printer;
  for_each_queue([&](const std::string &queue, const std::string &device) {
    if (device == port) printer = queue;
    return true;
  });
  return printer;
}

}  // namespace platform
