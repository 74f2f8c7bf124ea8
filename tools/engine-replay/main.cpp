// engine-replay: feeds a POS stream file to the engine on stream 0, runs it on
// a fake clock until it is idle, and writes what reached the printer side.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "enginehost/stream_view.h"
#include "imagebuild/imagebuild.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t replay_image_version = 1;

constexpr const char *usage =
    "usage: engine-replay [--data-dir DIR] [--image FILE] [--in FILE] [--printer-replies FILE]\n"
    "                     [--out FILE] [--ms-per-byte N] [--view] [--library PATH]\n"
    "  --in FILE               POS stream fed on stream 0 (default: standard input)\n"
    "  --printer-replies FILE  printer replies fed on stream 1\n"
    "  --out FILE              raw printer-side bytes (default: standard output)\n"
    "  --view                  show the printer side as text with control bytes in hex\n"
    "  --image FILE            configuration image (bare, stored as version 1, or a stored config.img)\n"
    "  --ms-per-byte N         input pace on the fake clock (default: as fast as taken)\n"
    "  --net-bind ADDR         open the engine's UDP ports on this loopback address (real sockets,\n"
    "                          real clock)\n"
    "  --seconds N             keep the engine running N seconds after the input is fed, then stop;\n"
    "                          --out then grows as the printer side is written\n"
    "  --follow FILE           with --seconds: feed bytes appended to FILE on stream 0 as they come,\n"
    "                          so that a caller feeds the engine when what it waits for has happened\n";

constexpr uint32_t max_seconds = 86400;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

struct Arguments {
  std::string data_dir, image, in, replies, out, library, net_bind, follow;
  uint32_t ms_per_byte = 0;
  std::optional<uint32_t> seconds;
  bool view = false;
};

bool parse_number(const char *text, uint32_t &value, unsigned long limit = 60000) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || end == text || *end || *text == '-' || v > limit) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::optional<Arguments> parse(int argc, char **argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--view") {
      a.view = true;
      continue;
    }
    if (opt == "--help" || opt == "-h") return std::nullopt;
    // An option where its value should be ("--out --view") is a missing value.
    if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--")) {
      std::cerr << "engine-replay: " << opt << " needs a value\n";
      return std::nullopt;
    }
    const char *value = argv[++i];
    if (opt == "--data-dir") a.data_dir = value;
    else if (opt == "--image") a.image = value;
    else if (opt == "--in") a.in = value;
    else if (opt == "--printer-replies") a.replies = value;
    else if (opt == "--out") a.out = value;
    else if (opt == "--library") a.library = value;
    else if (opt == "--net-bind") a.net_bind = value;
    else if (opt == "--seconds") {
      uint32_t n = 0;
      if (!parse_number(value, n, max_seconds)) {
        std::cerr << "engine-replay: --seconds takes a whole number of seconds up to " << max_seconds << "\n";
        return std::nullopt;
      }
      a.seconds = n;
    }
    else if (opt == "--follow") a.follow = value;
    else if (opt == "--ms-per-byte") {
      if (!parse_number(value, a.ms_per_byte)) {
        std::cerr << "engine-replay: --ms-per-byte takes a whole number of milliseconds up to 60000\n";
        return std::nullopt;
      }
    } else {
      std::cerr << "engine-replay: unknown option " << opt << "\n";
      return std::nullopt;
    }
  }
  if (!a.follow.empty() && !a.seconds) {
    std::cerr << "engine-replay: --follow needs --seconds\n";
    return std::nullopt;
  }
  return a;
}

// The bytes appended to a file since it was last read. A file not there
// yet, or not grown, gives nothing.
class FollowedFile {
 public:
  explicit FollowedFile(std::string path) : path_(std::move(path)) {}

  std::string new_bytes() {
    std::error_code ec;
    uintmax_t size = fs::file_size(path_, ec);
    if (ec || size <= read_) return {};
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string bytes(size - read_, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    read_ += bytes.size();
    return bytes;
  }

 private:
  std::string path_;
  uintmax_t read_ = 0;
};

// A bare image, as mkimage writes it, is stored behind a version header as
// the engine keeps it; a stored config.img is copied as it is.
bool place_image(const std::string &image, const std::string &data_dir) {
  std::optional<std::string> bytes = enginehost::read_file(image);
  if (!bytes) {
    std::cerr << "engine-replay: cannot read image " << image << "\n";
    return false;
  }
  std::string stored;
  if (imagebuild::starts_with_magic(*bytes))
    stored = imagebuild::stored_config(*bytes, replay_image_version);
  else if (imagebuild::is_stored_config(*bytes))
    stored = std::move(*bytes);
  else {
    std::cerr << "engine-replay: " << image << " is neither a configuration image nor a stored config.img\n";
    return false;
  }
  fs::path target = fs::path(data_dir) / "data" / "config.img";
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec || !enginehost::write_file(target, stored)) {
    std::cerr << "engine-replay: cannot place image at " << target.string() << "\n";
    return false;
  }
  return true;
}

int replay(const Arguments &args) {
  std::optional<std::string> input =
      args.in.empty() ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : enginehost::read_file(args.in);
  if (!input) {
    std::cerr << "engine-replay: cannot read " << args.in << "\n";
    return 1;
  }
  std::optional<std::string> replies = args.replies.empty() ? std::string() : enginehost::read_file(args.replies);
  if (!replies) {
    std::cerr << "engine-replay: cannot read " << args.replies << "\n";
    return 1;
  }
  FollowedFile followed(args.follow);

  enginehost::Options options;
  options.library = args.library;
  options.data_dir = args.data_dir;
  options.ms_per_byte = args.ms_per_byte;
  options.echo_debug = true;
  options.record_track = false;
  options.record_memtrack = false;
  options.net_bind = args.net_bind;
  options.real_clock = !args.net_bind.empty();
  enginehost::EngineHost host(options);

  if (!args.image.empty() && !place_image(args.image, host.data_dir())) return 1;

  host.start();
  host.feed(0, *input);
  host.feed(1, *replies);
  bool idle = true;
  if (args.seconds) {
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    // The printer side is written as it comes, so that a caller can watch it.
    std::ofstream out_as_it_comes;
    if (!args.out.empty()) out_as_it_comes.open(args.out, std::ios::binary | std::ios::trunc);
    size_t written = 0;
    uint32_t start = host.now();
    while (!stop_requested && host.now() - start < *args.seconds * 1000u) {
      if (!args.follow.empty()) {
        std::string bytes = followed.new_bytes();
        if (!bytes.empty()) host.feed(0, bytes);
      }
      host.step();
      const std::string &printer = host.output(1);
      if (out_as_it_comes.is_open() && printer.size() > written) {
        out_as_it_comes.write(printer.data() + written, static_cast<std::streamsize>(printer.size() - written));
        out_as_it_comes.flush();
        written = printer.size();
      }
    }
  } else {
    idle = host.run_until_idle();
  }
  host.stop();

  const std::string &printer = host.output(1);
  if (!args.out.empty()) {
    std::ofstream out(args.out, std::ios::binary | std::ios::trunc);
    out << printer;
    if (!out) {
      std::cerr << "engine-replay: cannot write " << args.out << "\n";
      return 1;
    }
  }
  if (args.view) {
    std::cout << enginehost::stream_view(printer);
    std::cout << "-- " << printer.size() << " bytes to the printer, " << host.output(0).size()
              << " bytes to the POS\n";
  } else if (args.out.empty()) {
    std::cout << printer;
  }
  if (!idle) {
    std::cerr << "engine-replay: the engine did not come to rest\n";
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << usage;
    return 0;
  }
  std::optional<Arguments> args = parse(argc, argv);
  if (!args) {
    std::cerr << usage;
    return 2;
  }
  try {
    return replay(*args);
  } catch (const std::exception &e) {
    std::cerr << "engine-replay: " << e.what() << "\n";
    return 1;
  }
}
