// Raw print jobs on a printer queue of the print system (CUPS): the host's
// stand-in for a spooler printer opened for raw documents. A document is one
// job whose single file has the raw format, so the queue passes the bytes to
// the printer untouched. Every call blocks, for long when the server takes
// the connection but does not answer (only those that take "give_up" have an
// end): make them off the GUI thread (the raw print machine has a worker
// thread of its own).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

typedef struct _http_s http_t;

namespace platform {

class raw_printer {
 public:
  raw_printer() = default;
  ~raw_printer();
  raw_printer(const raw_printer &) = delete;
  raw_printer &operator=(const raw_printer &) = delete;

  // Connects to the print server and checks that the queue exists.
  bool open(const std::string &name);
  // Creates a job holding one raw document that stays open for writes.
  bool start_doc(const std::string &title);
  bool write(const char *data, std::size_t length);
  // Ends the open document; the queue then prints it.
  bool end_doc();
  // Drops an open document (its job is cancelled) and the connection.
  void close();

  bool is_open() const { return http_ != nullptr; }
  bool doc_open() const { return job_ != 0; }
  // The print system's status code of the last failure (0 when none).
  int last_error() const { return error_; }

 private:
  void fail();

  http_t *http_ = nullptr;
  std::string name_;
  int job_ = 0;
  int error_ = 0;
};

// The three calls below ask the print server on a connection of their own
// and never wait on it for good: each ends within a second once "give_up"
// (when given) turns true, and gives up on a server that has not finished
// it in kServerCallLimitSeconds.
inline constexpr int kServerCallLimitSeconds = 60;

// Why the queue "name" cannot take a job ("the print system has no such
// queue", "the print server did not answer", ...); empty when it can.
std::string queue_problem(const std::string &name, const std::atomic<bool> *give_up = nullptr);

// Sends a finished file to a queue as one job, with its options (name and
// value); the queue's filters convert it for the printer. The print
// system's message when it did not take the job, else empty.
std::string print_file(const std::string &queue, const std::string &path, const std::string &title,
                       const std::vector<std::pair<std::string, std::string>> &options,
                       const std::atomic<bool> *give_up = nullptr);

// Jobs waiting or printing on a queue, at most "limit"; 0 when the queue
// cannot be asked.
int queued_jobs(const std::string &name, int limit, const std::atomic<bool> *give_up = nullptr);

// A queue of the print system and its device ("port").
struct print_queue {
  std::string name;
  std::string device;
};

// Every queue the print system lists, in its order.
std::vector<print_queue> print_queues();

// The device ("port") of the queue with that name, ignoring case; empty
// when none.
std::string port_of_printer(const std::string &name);

// The name of the queue whose device is exactly "port" (the last one listed
// when several are); empty when none.
std::string printer_on_port(const std::string &port);

}  // namespace platform
