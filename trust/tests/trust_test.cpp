// The trust component: every kernel of the pack is proven and loaded from
// its sealed bytes, and gives the plain loader's bits on its edge cases;
// a wrong library, or a file that is no library, is refused with prove's
// reason (or the opener's) and nothing of it is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cases/cases.h"
#include "host/host.h"
#include "trust/trust.h"
#include "trust/verified.h"

namespace kp::trust {
namespace {

namespace fs = std::filesystem;

const fs::path kPack = KERNELPACK_KERNEL_DIR;
const fs::path kWrong = PROVER_WRONG_DIR;
const fs::path kGolden = KPACK_SOURCE_GOLDEN;

const catalog::Kernel& kernel(const char* name) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) throw std::runtime_error(std::string("no kernel ") + name);
  return *k;
}

// The bytes of every slot after a call of `entry` on the case's inputs.
std::vector<std::uint8_t> outputs(const catalog::Kernel& k, const cases::Case& c, kernel_entry entry) {
  host::Frame f(k);
  c.apply(f);
  EXPECT_EQ(f.call(entry), 0) << k.name;
  std::vector<std::uint8_t> all;
  for (std::size_t s = 1; s <= k.arity(); ++s) {
    const auto b = f.bytes(s);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// All 33 at once (so that no two share a name in the loader), each from a
// sealed memory file, each giving the plain loader's bits.
TEST(Trust, EveryKernelIsProvenAndLoadedFromItsSealedBytes) {
  std::vector<Library> trusted;
  const auto start = std::chrono::steady_clock::now();
  for (const catalog::Kernel& k : catalog::kernels()) trusted.push_back(Library::open(kPack, k));
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("milliseconds_for_the_pack", std::to_string(ms));
  std::size_t i = 0;
  for (const catalog::Kernel& k : catalog::kernels()) {
    const Library& t = trusted[i++];
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(t.entry()), &info), 0) << k.name;
    EXPECT_EQ(std::string(info.dli_fname).rfind("/proc/self/fd/", 0), 0u) << k.name << ": " << info.dli_fname;
    const host::Library plain = host::Library::open(kPack, k);
    for (const cases::Case& c : cases::for_kernel(k.name)) {
      EXPECT_EQ(outputs(k, c, t.entry()), outputs(k, c, plain.entry())) << k.name;
    }
  }
  // Unloaded and opened again, in another order: still each its own.
  trusted.erase(trusted.begin(), trusted.begin() + 16);
  const Library again = Library::open(kPack, kernel("incf_1"));
  EXPECT_NE(again.entry(), trusted.back().entry());
  const std::vector<cases::Case> incf = cases::for_kernel("incf_1");
  ASSERT_FALSE(incf.empty());
  EXPECT_EQ(outputs(kernel("incf_1"), incf.front(), again.entry()),
            outputs(kernel("incf_1"), incf.front(), host::Library::open(kPack, kernel("incf_1")).entry()));
}

std::size_t loaded_objects() {
  std::size_t n = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info*, std::size_t, void* count) { return ++*static_cast<std::size_t*>(count), 0; }, &n);
  return n;
}

struct Refusal {
  fs::path file;
  const char* kernel;
  const char* reason;  // a part of the refusal
};

TEST(Trust, RefusesWhatIsNotProvenWithTheReason) {
  const fs::path dir = fs::temp_directory_path() / ("kp_trust_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
  fs::create_symlink(kPack / "incf_1.so", dir / "link.so");
  fs::copy_file(kPack / "incf_1.so", dir / "renamed.so");
  const Refusal table[] = {
      {kWrong / "ulp_off" / "scale_1.so", "scale_1", "scale_1.so: differs: y: the library computes"},
      {kWrong / "fused" / "gapsq_1.so", "gapsq_1", "VEX"},
      {kWrong / "other_import" / "decay_1.so", "decay_1", "imports [logf], not exactly expf@GLIBC_2.27"},
      {kWrong / "writes_input" / "copy_1.so", "copy_1", "cannot prove: "},
      {dir / "renamed.so", "scale_1", "does not define scale_1_kernel"},
      {dir / "fifo.so", "incf_1", "fifo.so is a FIFO"},
      {dir / "link.so", "incf_1", "link.so is a symbolic link"},
      {dir / "absent.so", "incf_1", "absent.so does not exist"},
  };
  const std::size_t before = loaded_objects();
  for (const Refusal& r : table) {
    try {
      const Library lib = Library::open_file(r.file, kernel(r.kernel));
      ADD_FAILURE() << r.file << " was loaded";
    } catch (const Refused& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << r.file << ": " << e.what();
    }
    // Nothing of it was loaded (by the loader's list: a look by dlopen,
    // even RTLD_NOLOAD, would open the FIFO).
    EXPECT_EQ(loaded_objects(), before) << r.file;
  }
  fs::remove_all(dir);
}

// How many times `file` is opened while `run` runs (inotify sees every
// opening; a look by O_PATH is none).
template <class Run>
int openings(const fs::path& file, Run run) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  run();
  int n = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + got;
         p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      n += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
  }
  ::close(watch);
  return n;
}

// With the verify stages: a genuine kernel is verified and loaded from one
// opening of its file (so the bytes the stages ran are the bytes proven and
// loaded), and the stages refuse, with the first failure, what the proof
// alone lets through: here a golden file whose vector the genuine kernel
// does not meet, or that leaves the kernel out.
TEST(TrustVerified, VerifiesTheProvenBytesBeforeLoadingThem) {
  const fs::path dir = fs::temp_directory_path() / ("kp_trust_verified_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(kPack / "incf_1.so", dir / "incf_1.so");
  const catalog::Kernel& incf = kernel("incf_1");
  std::optional<Library> lib;
  EXPECT_EQ(openings(dir / "incf_1.so",
                     [&] { lib.emplace(open_verified(dir, incf, {.trials = 200, .golden_file = kGolden})); }),
            1);
  ASSERT_TRUE(lib);
  const std::vector<cases::Case> table = cases::for_kernel("incf_1");
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(outputs(incf, table.front(), lib->entry()),
            outputs(incf, table.front(), host::Library::open(kPack, incf).entry()));
  lib.reset();

  const auto golden = [&](const char* name, const char* cases) {
    std::ofstream(dir / name) << "kernelpack-golden 1\n" << cases;
    return dir / name;
  };
  struct Row {
    fs::path golden;
    const char* reason;
  } rows[] = {
      {golden("wrong.golden", "case incf_1 case: -0 gives 2\nin x 80000000\nout y 40000000\nend\n"),
       "incf_1.so: verify: golden: line 2, case: -0 gives 2: y[0]: expected 2 (0x40000000), got 1"},
      {golden("other.golden", "case inci_1 case: 2^31 - 1 wraps\nin x 7FFFFFFF\nout y 80000000\nend\n"),
       "no golden vectors for incf_1"},
  };
  for (const Row& r : rows) {
    const std::size_t before = loaded_objects();
    try {
      open_verified(dir, incf, {.trials = 10, .golden_file = r.golden});
      ADD_FAILURE() << r.golden << ": loaded";
    } catch (const Refused& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(loaded_objects(), before);
  }
  // A wrong library is refused by its proof before any stage runs it.
  try {
    open_file_verified(kWrong / "ulp_off" / "scale_1.so", kernel("scale_1"));
    ADD_FAILURE() << "ulp_off loaded";
  } catch (const Refused& e) {
    EXPECT_NE(std::string(e.what()).find("scale_1.so: differs: "), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kp::trust
