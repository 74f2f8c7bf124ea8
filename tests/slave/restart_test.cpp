// The loaded engine started again in the same process after a stop, as a
// host may do without unloading the library: the second start works like
// the first, and a stop forgets every block it let go of.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "net/linked_engine.h"
#include "scriptlet/script_image.h"

namespace {

namespace fs = std::filesystem;
using script_image::receipt;

// The writable bytes of the engine (every module's variables), loaded as
// long as this lives, and the names of the variables from the library's
// symbol table.
class LibraryState {
 public:
  explicit LibraryState(const std::string &path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load engine: ") + dlerror());
    link_map *map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    base_ = map->l_addr;
    file_ = map->l_name;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *self) {
          auto *state = static_cast<LibraryState *>(self);
          if (info->dlpi_addr != state->base_) return 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) state->ranges_.push_back({ph.p_vaddr, ph.p_memsz});
          }
          return 1;
        },
        this);
    read_symbols();
  }
  ~LibraryState() { dlclose(handle_); }
  LibraryState(const LibraryState &) = delete;
  LibraryState &operator=(const LibraryState &) = delete;

  // The engine's variables that hold an address inside one of `blocks`
  // (start, size), named.
  std::vector<std::string> pointing_into(const std::map<uintptr_t, size_t> &blocks) const {
    std::vector<std::string> names;
    for (const auto &[at, size] : ranges_) {
      for (ElfW(Addr) word = (at + 7) & ~ElfW(Addr)(7); word + 8 <= at + size; word += 8) {
        const uintptr_t value = word_at(word);
        auto block = blocks.upper_bound(value);
        if (block == blocks.begin()) continue;
        --block;
        if (value >= block->first + std::max<size_t>(block->second, 1)) continue;
        names.push_back(name_at(word));
      }
    }
    return names;
  }

 private:
  // The sanitizer's guard bytes between the variables are read as well.
  __attribute__((no_sanitize("address"))) uintptr_t word_at(ElfW(Addr) at) const {
    return *reinterpret_cast<const volatile uintptr_t *>(base_ + at);
  }

  void read_symbols() {
    std::ifstream in(file_, std::ios::binary);
    const std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(elf.data());
    const auto *sh = reinterpret_cast<const ElfW(Shdr) *>(elf.data() + eh->e_shoff);
    for (int s = 0; s < eh->e_shnum; ++s) {
      if (sh[s].sh_type != SHT_SYMTAB) continue;
      const char *strings = elf.data() + sh[sh[s].sh_link].sh_offset;
      const auto *sym = reinterpret_cast<const ElfW(Sym) *>(elf.data() + sh[s].sh_offset);
      std::string file;  // a file's local symbols follow its name
      for (size_t k = 0; k < sh[s].sh_size / sizeof(ElfW(Sym)); ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) == STT_FILE) file = strings + sym[k].st_name;
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_OBJECT || sym[k].st_size == 0) continue;
        const bool local = ELF64_ST_BIND(sym[k].st_info) == STB_LOCAL;
        symbols_[sym[k].st_value] = {sym[k].st_size,
                                     (local && !file.empty() ? file + ": " : "") + demangled(strings + sym[k].st_name)};
      }
    }
  }

  // Names as written, without what link-time optimisation adds to them.
  static std::string demangled(std::string name) {
    if (const size_t lto = name.find(".lto_priv."); lto != std::string::npos) name.erase(lto);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 ? plain.get() : name;
  }

  std::string name_at(ElfW(Addr) at) const {
    auto next = symbols_.upper_bound(at);
    if (next != symbols_.begin()) {
      auto sym = std::prev(next);
      if (at < sym->first + sym->second.first) return sym->second.second;
    }
    char unnamed[32];
    std::snprintf(unnamed, sizeof unnamed, "+0x%lx", static_cast<unsigned long>(at));
    return unnamed;
  }

  void *handle_ = nullptr;
  ElfW(Addr) base_ = 0;
  std::string file_;
  std::vector<std::pair<ElfW(Addr), size_t>> ranges_;
  std::map<ElfW(Addr), std::pair<size_t, std::string>> symbols_;
};

// A shop's day on the loaded engine: a script run by a receipt line counts
// its runs and arms a timer whose event prints a block; the site link's
// changes print blocks of their own.
class EngineRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("engine_restart_" + std::to_string(getpid()))).string() + "/";
    fs::create_directories(dir_ + "data");
    script_image::Extras extras;
    extras.events = {{"LATE", "[LATE]\n"}, {"SYS_NET_UP", "[UP]\n"}};
    const auto files = script_image::files(
        {{"RUN", "runs = (runs or 0) + 1 timer.set('late', 5000, function() env.event('LATE') end)", "GUID-RUN"}},
        extras);
    ASSERT_TRUE(enginehost::write_file(dir_ + "data/config.img",
                                       imagebuild::stored_config(imagebuild::build_image(files), 1)));
  }

  void start() {
    enginehost::Options options;
    options.data_dir = dir_;
    engine_ = std::make_unique<LinkedEngine>(options, true);
  }

  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }

  enginehost::EngineHost &host() { return engine_->host(); }

  std::string print(const std::string &job) {
    host().output(1).clear();
    host().feed(0, job);
    engine_->run(3000);
    return host().output(1);
  }

  std::string runs() {
    const uint8_t *value = nullptr;
    host().slave().slave_get_lua_value_by_name(reinterpret_cast<const uint8_t *>("_G"),
                                               reinterpret_cast<const uint8_t *>("runs"), &value);
    return value ? reinterpret_cast<const char *>(value) : "<null>";
  }

  // From a start: the link comes up, a receipt runs the script, and its
  // timer is left armed.
  void shop_day() {
    engine_->run(1000);
    EXPECT_EQ(host().slave().slave_net_active(), 0) << "the link starts down";
    EXPECT_EQ(host().output(1), "");
    engine_->bring_up();
    engine_->run(500);
    EXPECT_EQ(host().slave().slave_net_active(), 1);
    EXPECT_EQ(host().output(1), "[UP]\n");
    EXPECT_EQ(print(job_), job_);
    EXPECT_EQ(runs(), "1") << "the script runs on a fresh interpreter";
  }

  const std::string job_ = receipt({"Milk 1.15", "RUN", "TOTAL 1.15"});
  std::string dir_;
  std::unique_ptr<LinkedEngine> engine_;
};

TEST_F(EngineRestart, SecondStartWorksLikeTheFirst) {
  start();
  shop_day();
  host().stop();
  host().output(1).clear();
  host().start();
  engine_->run(7000);
  EXPECT_EQ(host().output(1), "") << "the timer armed before the stop is gone";
  shop_day();
  host().output(1).clear();
  engine_->run(5000);
  EXPECT_EQ(host().output(1), "[LATE]\n") << "a timer armed after the start fires";
  EXPECT_EQ(runs(), "1");
}

// Every block the engine let go of at the stop, or before it, is forgotten:
// no variable of any module still points into one.
TEST_F(EngineRestart, StopLeavesNoPointerToAFreedBlock) {
  LibraryState state(enginehost::default_library_path());
  start();
  shop_day();
  host().stop();
  std::map<uintptr_t, size_t> freed;
  for (const enginehost::MemtrackCall &call : host().memtrack_calls()) {
    const void *made = call.action == "ALLOC" ? call.p1 : call.action == "REALLOC" ? call.p2 : nullptr;
    if (made) freed[reinterpret_cast<uintptr_t>(made)] = static_cast<size_t>(call.size);
  }
  for (const auto &[block, tag] : host().live_blocks()) freed.erase(reinterpret_cast<uintptr_t>(block));
  ASSERT_FALSE(freed.empty());
  EXPECT_EQ(state.pointing_into(freed), std::vector<std::string>{});
  engine_.reset();
}

}  // namespace
