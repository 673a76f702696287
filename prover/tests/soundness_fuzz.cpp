// The prover against mutants of genuine libraries: code bytes, ModRM
// fields, immediates and displacements, prefixes and ELF fields changed at
// random. Every mutant that comes back "proven" is run, sandboxed, through
// kpack verify (the contract checks, the edge-case tables, random trials
// with special values, the golden vectors, all against the reference
// models); a proven mutant that gives other bits or breaks the contract is
// a failure of the prover, and the test fails with the mutant described.
//
// ctest runs it briefly (6000 code mutants, 600 of the ELF fields, within
// 100 s each) with a fixed seed. At length, by hand:
//   KPACK_FUZZ_MUTANTS=20000 KPACK_FUZZ_SEED=7 KPACK_FUZZ_SECONDS=3000
//     build/prover/tests/prover_soundness_fuzz
// (one command line).
// (KPACK_FUZZ_TRIALS sets verify's random trials, KPACK_FUZZ_DIR the folder
// of genuine libraries, KPACK_FUZZ_KEEP a folder to keep unsound mutants in,
// KPACK_FUZZ_VERBOSE=1 lists every proven mutant.)
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <Zydis/Zydis.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "cases/cases.h"
#include "catalog/catalog.h"
#include "checker/compare.h"
#include "checker/sandbox.h"
#include "models/models.h"
#include "prover/image.h"
#include "prover/prove.h"
#include "checker/golden.h"
#include "checker/verify.h"

namespace kp::prover {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// A genuine library and where its parts lie in the file.
struct Genuine {
  const catalog::Kernel* kernel = nullptr;
  Bytes bytes;
  std::size_t code_begin = 0, code_end = 0;  // from the entry to the end of its segment's file bytes
  std::vector<std::size_t> instructions;     // file offsets of the instructions from the entry on
  std::vector<std::pair<std::size_t, std::size_t>> elf_fields;  // [begin, end) ranges of ELF tables
};

template <class T>
bool read_at(const Bytes& b, std::uint64_t off, T& out) {
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(&out, b.data() + off, sizeof(T));
  return true;
}

Genuine survey(const catalog::Kernel& k, const fs::path& file) {
  Genuine g;
  g.kernel = &k;
  g.bytes = read_file(file);
  const Loaded loaded = load_image(file, k.entry());
  if (!loaded.image) return g;
  const Image& img = *loaded.image;
  for (const Segment& s : img.segments) {
    if (!s.exec || img.entry < s.vaddr || img.entry >= s.vaddr + s.filesz) continue;
    g.code_begin = static_cast<std::size_t>(img.entry - s.vaddr + s.offset);
    g.code_end = static_cast<std::size_t>(s.offset + s.filesz);
  }
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  for (std::size_t at = g.code_begin; at < g.code_end;) {
    ZydisDecodedInstruction ins;
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeInstruction(&dec, nullptr, g.bytes.data() + at, g.code_end - at, &ins)))
      break;
    g.instructions.push_back(at);
    at += ins.length;
  }
  // Not the padding after the last function (nops, int3 and zeros), which
  // no path reaches.
  while (!g.instructions.empty()) {
    ZydisDecodedInstruction ins;
    const std::size_t last = g.instructions.back();
    ZydisDecoderDecodeInstruction(&dec, nullptr, g.bytes.data() + last, g.code_end - last, &ins);
    const bool padding = ins.mnemonic == ZYDIS_MNEMONIC_NOP || ins.mnemonic == ZYDIS_MNEMONIC_INT3 ||
                         (ins.mnemonic == ZYDIS_MNEMONIC_ADD && g.bytes[last] == 0 && g.bytes[last + 1] == 0);
    if (!padding) break;
    g.instructions.pop_back();
  }
  // The ELF header, the program headers, the dynamic section and the tables
  // it points at.
  Elf64_Ehdr eh;
  if (!read_at(g.bytes, 0, eh)) return g;
  g.elf_fields.push_back({0, sizeof eh});
  g.elf_fields.push_back({eh.e_phoff, eh.e_phoff + std::size_t{eh.e_phnum} * sizeof(Elf64_Phdr)});
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  for (std::size_t i = 0; i < ph.size(); ++i) read_at(g.bytes, eh.e_phoff + i * sizeof(Elf64_Phdr), ph[i]);
  auto file_offset = [&](std::uint64_t vaddr) -> std::uint64_t {
    for (const Elf64_Phdr& p : ph) {
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz)
        return vaddr - p.p_vaddr + p.p_offset;
    }
    return 0;
  };
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_DYNAMIC) continue;
    g.elf_fields.push_back({p.p_offset, p.p_offset + p.p_filesz});
    for (std::uint64_t off = p.p_offset; off + sizeof(Elf64_Dyn) <= p.p_offset + p.p_filesz;
         off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      if (!read_at(g.bytes, off, d) || d.d_tag == DT_NULL) break;
      const std::uint64_t at = file_offset(d.d_un.d_ptr);
      if (at == 0) continue;
      switch (d.d_tag) {
        case DT_SYMTAB: g.elf_fields.push_back({at, at + 4 * sizeof(Elf64_Sym)}); break;
        case DT_RELA:
        case DT_JMPREL: g.elf_fields.push_back({at, at + 2 * sizeof(Elf64_Rela)}); break;
        case DT_VERNEED:
        case DT_VERSYM:
        case DT_GNU_HASH: g.elf_fields.push_back({at, at + 32}); break;
        default: break;
      }
    }
  }
  for (auto& [b, e] : g.elf_fields) e = std::min(e, g.bytes.size());
  std::erase_if(g.elf_fields, [](const auto& r) { return r.first >= r.second; });
  return g;
}

constexpr std::uint8_t kPrefixes[] = {0x66, 0x67, 0xF2, 0xF3, 0x2E, 0x3E, 0x26, 0x64, 0x65,
                                      0x36, 0xF0, 0x40, 0x41, 0x44, 0x48, 0x49, 0x4C, 0x4D};

// What a mutant changes: the code from the entry on, the ELF fields, or
// the access the loader gives the pages (a PT_LOAD's flags, RELRO's extent).
enum class Part { code, file, pages };

// The pages' access changed: a PT_LOAD's p_flags set to other permissions,
// or PT_GNU_RELRO moved or resized by a page.
bool mutate_pages(Bytes& b, std::mt19937_64& rng, std::string& what) {
  Elf64_Ehdr eh;
  if (!read_at(b, 0, eh)) return false;
  std::vector<std::size_t> loads, relro;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const std::size_t at = eh.e_phoff + i * sizeof ph;
    if (!read_at(b, at, ph)) return false;
    if (ph.p_type == PT_LOAD) loads.push_back(at);
    if (ph.p_type == PT_GNU_RELRO) relro.push_back(at);
  }
  if (loads.empty()) return false;
  if (relro.empty() || rng() % 3 != 0) {
    const std::size_t at = loads[rng() % loads.size()] + offsetof(Elf64_Phdr, p_flags);
    const std::uint32_t flags = static_cast<std::uint32_t>(rng() % 8);
    std::memcpy(b.data() + at, &flags, 4);
    what = "PT_LOAD flags " + std::to_string(flags) + " at " + std::to_string(at);
    return true;
  }
  const std::size_t field = rng() % 2 ? offsetof(Elf64_Phdr, p_vaddr) : offsetof(Elf64_Phdr, p_memsz);
  std::uint64_t v;
  std::memcpy(&v, b.data() + relro[0] + field, 8);
  v += rng() % 2 ? 4096 : -4096;
  std::memcpy(b.data() + relro[0] + field, &v, 8);
  what = std::string("PT_GNU_RELRO ") + (field == offsetof(Elf64_Phdr, p_vaddr) ? "moved" : "resized");
  return true;
}

// Adds "`kind` at 0x`at`" to the description of a mutant.
void describe(std::string& what, const char* kind, std::size_t at) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s at 0x%zx", kind, at);
  what += what.empty() ? buf : std::string("; ") + buf;
}

// One byte of an ELF field, replaced, moved by one or a bit flipped.
Bytes mutate_field(const Genuine& g, std::mt19937_64& rng, std::string& what) {
  Bytes b = g.bytes;
  if (g.elf_fields.empty()) return b;
  const auto [lo, hi] = g.elf_fields[rng() % g.elf_fields.size()];
  const std::size_t at = lo + static_cast<std::size_t>(rng() % (hi - lo));
  const int how = static_cast<int>(rng() % 3);
  if (how == 0) b[at] = static_cast<char>(rng());
  if (how == 1) b[at] = static_cast<char>(b[at] + (rng() & 1 ? 1 : -1));
  if (how == 2) b[at] = static_cast<char>(b[at] ^ (1u << (rng() % 8)));
  describe(what, "ELF field byte", at);
  return b;
}

Bytes mutate_code(const Genuine& g, std::mt19937_64& rng, std::string& what);

// One random change of the genuine bytes; `what` says which.
Bytes mutate(const Genuine& g, Part part, std::mt19937_64& rng, std::string& what) {
  if (part == Part::file) return mutate_field(g, rng, what);
  if (part == Part::code) return mutate_code(g, rng, what);
  Bytes b = g.bytes;
  mutate_pages(b, rng, what);
  return b;
}

// One change of an instruction of the code: a byte, a bit, its operands,
// an immediate or displacement, its prefixes, or its place.
Bytes mutate_code(const Genuine& g, std::mt19937_64& rng, std::string& what) {
  Bytes b = g.bytes;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto say = [&](const char* kind, std::size_t at) { describe(what, kind, at); };
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  if (g.instructions.empty()) return b;
  const int kind = static_cast<int>(rng() % 7);
  const std::size_t at = g.instructions[pick(g.instructions.size())];
  ZydisDecodedInstruction ins;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, b.data() + at, g.code_end - at, &ins)))
    return b;
  switch (kind) {
    case 0: {  // a byte of the instruction, replaced
      const std::size_t i = at + pick(ins.length);
      b[i] = static_cast<char>(rng());
      say("code byte", i);
      break;
    }
    case 1: {  // a bit of the instruction, flipped
      const std::size_t i = at + pick(ins.length);
      b[i] = static_cast<char>(b[i] ^ (1u << (rng() % 8)));
      say("code bit", i);
      break;
    }
    case 2: {  // the ModRM byte's register or memory operand
      if (!(ins.attributes & ZYDIS_ATTRIB_HAS_MODRM)) return mutate_code(g, rng, what);
      const std::size_t i = at + ins.raw.modrm.offset;
      b[i] = static_cast<char>(b[i] ^ (1u << (rng() % 8)));
      say("ModRM", i);
      break;
    }
    case 3: {  // an immediate or a displacement, moved a little or replaced
      std::vector<std::pair<std::size_t, std::size_t>> fields;  // offset, bytes
      for (const auto& imm : ins.raw.imm) {
        if (imm.size != 0) fields.push_back({imm.offset, imm.size / 8u});
      }
      if (ins.raw.disp.size != 0) fields.push_back({ins.raw.disp.offset, ins.raw.disp.size / 8u});
      if (fields.empty()) return mutate_code(g, rng, what);
      const auto [off, size] = fields[pick(fields.size())];
      std::uint64_t v = 0;
      std::memcpy(&v, b.data() + at + off, size);
      constexpr std::int64_t kDeltas[] = {1, -1, 2, -2, 4, -4, 8, -8, 16, -16, 64, -64, 0x80};
      v = rng() % 5 == 0 ? rng() : v + static_cast<std::uint64_t>(kDeltas[pick(std::size(kDeltas))]);
      std::memcpy(b.data() + at + off, &v, size);
      say("immediate or displacement", at + off);
      break;
    }
    case 4: {  // a prefix: one inserted before the instruction (the code after it moves up a byte)
      const std::uint8_t p = kPrefixes[pick(std::size(kPrefixes))];
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(p));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(g.code_end));
      say("prefix inserted", at);
      break;
    }
    case 5: {  // a prefix the instruction has, replaced by another
      if (ins.raw.prefix_count == 0) return mutate_code(g, rng, what);
      const std::size_t i = at + pick(ins.raw.prefix_count);
      b[i] = static_cast<char>(kPrefixes[pick(std::size(kPrefixes))]);
      say("prefix replaced", i);
      break;
    }
    default: {  // two instructions' first bytes swapped
      const std::size_t other = g.instructions[pick(g.instructions.size())];
      std::swap(b[at], b[other]);
      say("opcode bytes swapped", at);
      break;
    }
  }
  return b;
}

// What verify says of a proven mutant: nothing when it passes; else its
// first failure, and whether that failure is only of the file audits.
struct Judged {
  std::string failure;
  bool audit_only = false;
};

std::string stage_failure(const checker::KernelResult& r) {
  for (checker::Stage s : checker::kStages) {
    const checker::StageResult& st = r.stage(s);
    if (st.failure) {
      return std::string(checker::to_string(s)) + ": " + st.failure->what + ": " + st.failure->text +
             (st.failure->end.empty() ? "" : " (" + st.failure->end + ")");
    }
  }
  return r.error;
}

// A mutant refused by verify's audits is not run by verify; its bits are
// checked here, one sandboxed call per input: the edge cases, and random
// inputs with special values.
std::string bits_when_audits_refuse(const catalog::Kernel& k, const Bytes& bytes, std::mt19937_64& rng) {
  const checker::SealedLibrary sealed(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), k.library());
  const kernel_entry model = models::find(k.name);
  std::vector<host::Frame> inputs;
  for (const cases::Case& c : cases::for_kernel(k.name)) {
    host::Frame f(k);
    c.apply(f);
    inputs.push_back(std::move(f));
  }
  bits::Rng fill(rng());
  for (int t = 0; t < 24; ++t) {
    host::Frame f(k);
    checker::fill_random(f, fill, t % 2 ? 0.9 : 0.3);
    inputs.push_back(std::move(f));
  }
  for (const host::Frame& in : inputs) {
    host::Frame got(k), want(k);
    checker::prepare(got, in, checker::kKernelPrefill);
    checker::run_model(model, in, want);
    const checker::CallOutcome out =
        checker::call_sandboxed(sealed, got, checker::TimeLimit::seconds_from_now(10));
    if (!out.status) return "the call " + out.failure;
    if (*out.status != 0) return "returned " + std::to_string(*out.status);
    if (auto m = checker::compare(want, got)) return m->text + "\n" + checker::describe_inputs(in);
  }
  return "";
}

// What the environment sets for a run (see the top of this file).
struct Settings {
  std::uint64_t seed, mutants, seconds, trials;
  fs::path pack;
  std::string keep;
  bool verbose;
};

Settings settings(std::uint64_t default_mutants) {
  const char* dir_env = std::getenv("KPACK_FUZZ_DIR");
  const char* keep_env = std::getenv("KPACK_FUZZ_KEEP");
  return {env_number("KPACK_FUZZ_SEED", 0x736f756e64),  // "sound"
          env_number("KPACK_FUZZ_MUTANTS", default_mutants),
          env_number("KPACK_FUZZ_SECONDS", 100),
          env_number("KPACK_FUZZ_TRIALS", 300),
          dir_env != nullptr && *dir_env != '\0' ? fs::path(dir_env) : fs::path(PROVER_PACK_DIR),
          keep_env != nullptr ? keep_env : "",
          env_number("KPACK_FUZZ_VERBOSE", 0) != 0};
}

// A mutant that changes something, with up to two more changes on it.
Bytes make_mutant(const Genuine& g, Part part, std::mt19937_64& rng, std::string& what) {
  Bytes bytes = g.bytes;
  for (int tries = 0; bytes == g.bytes && tries < 16; ++tries) {
    what.clear();
    bytes = mutate(g, part, rng, what);  // one that changes something
  }
  for (int more = static_cast<int>(rng() % 3); more > 0; --more) {
    Genuine next = g;
    next.bytes = bytes;
    bytes = mutate(next, part, rng, what);
  }
  return bytes;
}

// Why a proven mutant that verify did not pass is unsound, or "" when it
// is not (verify's file audits refused it and its bits are the
// definition's); `audit_refused` counts the audits' refusals.
std::string unsound_because(const catalog::Kernel& k, const checker::KernelResult& r, const Bytes& bytes,
                            std::mt19937_64& rng, std::size_t& audit_refused) {
  const auto& contract = r.stage(checker::Stage::contract);
  const bool audits =
      contract.failure && (contract.failure->what == "elf" || contract.failure->what == "instructions");
  if (!audits) {
    const std::string failure = stage_failure(r);
    return failure.empty() ? "verify failed it" : failure;
  }
  // verify refuses the file before any call; the prover proved its code,
  // so what it computes must still be the definition's.
  ++audit_refused;
  return bits_when_audits_refuse(k, bytes, rng);
}

// Makes mutants of `part` until their count or the time is up, proves each,
// runs every proven one; each unsound mutant is a failure.
void fuzz(Part part, std::uint64_t default_mutants) {
  const Settings set = settings(default_mutants);
  std::vector<Genuine> genuine;
  for (const catalog::Kernel& k : catalog::kernels()) {
    genuine.push_back(survey(k, set.pack / k.library()));
    ASSERT_FALSE(genuine.back().instructions.empty()) << k.name << ": no code found from the entry";
  }
  checker::VerifyOptions options;
  options.trials = set.trials;
  options.seed = set.seed;
  options.golden = checker::read_golden_file(KPACK_SOURCE_GOLDEN);
  options.timeout_seconds = 60;
  options.tests_only = true;  // proven already: what the tests find of it is the question
  const fs::path work = fs::path(testing::TempDir()) / ("soundness_fuzz_" + std::to_string(::getpid()));

  std::mt19937_64 rng(set.seed);
  const auto start = std::chrono::steady_clock::now();
  std::size_t made = 0, proven = 0, changed = 0, verified = 0, audit_refused = 0;
  std::unordered_set<std::size_t> seen;
  std::vector<std::string> unsound;
  for (; made < set.mutants; ++made) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(set.seconds)) break;
    const Genuine& g = genuine[rng() % genuine.size()];
    const catalog::Kernel& k = *g.kernel;
    std::string what;
    const Bytes bytes = make_mutant(g, part, rng, what);
    const fs::path dir = work / "mutant";
    fs::create_directories(dir);
    write_file(dir / k.library(), bytes);
    const Proof p = prove(k, dir / k.library());
    if (p.verdict != Verdict::proven) continue;
    ++proven;
    if (bytes == g.bytes || !seen.insert(std::hash<Bytes>{}(bytes)).second) continue;
    ++changed;
    if (set.verbose) std::printf("proven: %s mutant (%s)\n", std::string(k.name).c_str(), what.c_str());
    options.dir = dir;
    const checker::KernelResult r = checker::verify_kernel(k, options);
    if (r.passed()) {
      ++verified;
      continue;
    }
    const std::string failure = unsound_because(k, r, bytes, rng, audit_refused);
    if (failure.empty()) continue;
    std::string line = std::string(k.name) + " mutant (" + what + "): proven, but " + failure;
    if (!set.keep.empty()) {
      const fs::path keep = fs::path(set.keep) / (std::string(k.name) + "_" + std::to_string(made));
      fs::create_directories(keep);
      write_file(keep / k.library(), bytes);
      line += " [kept in " + keep.string() + "]";
    }
    unsound.push_back(line);
  }
  fs::remove_all(work);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "soundness fuzz of the %s, seed 0x%llx: %zu mutants in %.1f s; %zu proven, %zu of them new bytes run "
      "through verify: %zu passed, %zu refused by its file audits only (their bits checked), %zu unsound\n",
      part == Part::code   ? "code"
      : part == Part::file ? "ELF fields"
                           : "pages' access",
      static_cast<unsigned long long>(set.seed), made, took, proven, changed, verified, audit_refused,
      unsound.size());
  testing::Test::RecordProperty("mutants", static_cast<int>(made));
  testing::Test::RecordProperty("proven", static_cast<int>(proven));
  for (const std::string& u : unsound) ADD_FAILURE() << u;
}

TEST(SoundnessFuzz, NoProvenCodeMutantGivesOtherBitsOrBreaksTheContract) { fuzz(Part::code, 6000); }

// The ELF fields: a file the loader reads otherwise than the prover, or
// does not load at all, must not be proven.
TEST(SoundnessFuzz, NoProvenFileMutantGivesOtherBitsOrBreaksTheContract) { fuzz(Part::file, 600); }

// The pages' access: a load, fetch or store the loader's mapping does not
// allow is a fault the proof must not pass over.
TEST(SoundnessFuzz, NoProvenPageMutantGivesOtherBitsOrBreaksTheContract) { fuzz(Part::pages, 300); }

}  // namespace
}  // namespace kp::prover
