// Every instruction form the prover models, held against the processor:
// for each row of the form table, the instruction is encoded with random
// registers, run natively from random register, flag and stack states
// (native.S) and run by the executor from the same states, and the two
// results are compared bit for bit: general registers, rsp, xmm lanes,
// the stack's bytes, where the code went, and every condition code the
// executor claims to know. Flags the executor leaves unknown, and values
// it keeps as unknown (what a call leaves in caller-saved registers, what
// it overwrites below rsp), are not compared; everything it states is.
// A row that no trial could run is a failure: the table lists no form
// without this test.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "prover/forms.h"
#include "prover/machine.h"

extern "C" {
struct CpuState {
  std::uint64_t gpr[16];
  std::uint64_t rflags;
  std::uint64_t taken;
  alignas(16) std::uint8_t xmm[16][16];
};
void kp_native_run(CpuState* state, const void* code);
extern char kp_native_exit[], kp_native_exit_taken[];
}
static_assert(offsetof(CpuState, rflags) == 128 && offsetof(CpuState, taken) == 136 &&
              offsetof(CpuState, xmm) == 144);

namespace kp::prover::symbolic {

namespace {

constexpr std::int64_t kWindow = 1024;        // stack bytes compared: offsets [-kWindow, 0)
constexpr std::int64_t kRsp = -520;           // rsp's offset at the start: 16-byte aligned natively
constexpr std::uint64_t kArithFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr std::int64_t kData = INT64_MIN;     // a register that holds no pointer

// The test's stack: 64 KiB below the window for a maths call's own frame;
// offset 0 (the entry's rsp) is 8 past a 16-byte boundary, as at an entry.
alignas(16) std::uint8_t g_stack[64 * 1024 + 32];
std::uint64_t stack_base() { return reinterpret_cast<std::uint64_t>(g_stack) + 64 * 1024 + 8; }

// A form's text taken apart: operands are r8 r16 r32 r64 r8h xmm mN m iN relN.
struct Form {
  std::vector<std::string> prefixes;
  std::string mnemonic;
  std::vector<std::string> operands;
};

Form parse(const std::string& text) {
  Form f;
  std::istringstream in(text);
  std::string tok;
  static const char* kPrefixes[] = {"66", "67", "rep", "repne", "lock", "cs",
                                    "ss", "ds", "es",  "fs",    "gs",   "rex.w"};
  while (in >> tok) {
    if (!tok.empty() && tok.back() == ',') tok.pop_back();
    bool prefix = false;
    for (const char* p : kPrefixes) prefix |= f.mnemonic.empty() && tok == p;
    if (prefix) {
      f.prefixes.push_back(tok);
    } else if (f.mnemonic.empty()) {
      f.mnemonic = tok;
    } else {
      f.operands.push_back(tok);
    }
  }
  return f;
}

ZydisMnemonic mnemonic_of(const std::string& name) {
  static const std::map<std::string, ZydisMnemonic> all = [] {
    std::map<std::string, ZydisMnemonic> m;
    for (int i = 0; i <= ZYDIS_MNEMONIC_MAX_VALUE; ++i) {
      const char* s = ZydisMnemonicGetString(static_cast<ZydisMnemonic>(i));
      if (s) m.emplace(s, static_cast<ZydisMnemonic>(i));
    }
    return m;
  }();
  auto it = all.find(name);
  return it == all.end() ? ZYDIS_MNEMONIC_INVALID : it->second;
}

// The code page: the instructions, then the fall-through exit stub, a nop
// and the taken exit stub (branches and calls aim at the nop), then the
// slot of a maths call, then read-only data for rip-relative operands.
struct Page {
  std::uint8_t* base = nullptr;
  static constexpr std::size_t kSize = 4096;
  Page() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base = static_cast<std::uint8_t*>(p);
  }
  ~Page() { ::munmap(base, kSize); }
  std::uint64_t at(std::size_t off) const { return reinterpret_cast<std::uint64_t>(base) + off; }
};
constexpr std::size_t kCode = 0, kFall = 64, kTaken = 80, kSlot = 112, kOwnData = 128, kEnd = 256;

void exit_stub(std::uint8_t* p, const void* to) {
  const std::uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp *0(%rip)
  std::memcpy(p, jmp, 6);
  const auto a = reinterpret_cast<std::uint64_t>(to);
  std::memcpy(p + 6, &a, 8);
}

// The random machine state both sides start from: registers, some of them
// pointers into the stack (so pointer arithmetic and comparisons are
// tried), flags, xmm lanes and the stack's bytes.
struct Start {
  std::uint64_t gpr[16];
  std::int64_t pointer[16];  // offset into the stack, or kData
  std::uint64_t rflags;
  std::uint32_t xmm[16][4];
  std::uint8_t stack[kWindow];
};

std::uint64_t interesting(std::mt19937_64& rng) {
  static const std::uint64_t k[] = {0,
                                    1,
                                    2,
                                    7,
                                    8,
                                    31,
                                    32,
                                    63,
                                    64,
                                    0x7F,
                                    0x80,
                                    0xFF,
                                    0x100,
                                    0x7FFF,
                                    0x8000,
                                    0xFFFF,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x100000000,
                                    0x7FFFFFFFFFFFFFFF,
                                    0x8000000000000000,
                                    ~0ull,
                                    ~0ull - 1};
  switch (rng() % 4) {
    case 0: return k[rng() % std::size(k)];
    case 1: return rng() % 300;
    case 2: return -(rng() % 300);
    default: return rng();
  }
}

std::uint32_t lane(std::mt19937_64& rng) {
  static const std::uint32_t k[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                    0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FA00000, 0x00000001, 0x807FFFFF,
                                    0x7F7FFFFF, 0x4B000000, 0xCF000000, 0x4F000000, 0x3F000000, 0x40490FDB};
  switch (rng() % 3) {
    case 0: return k[rng() % std::size(k)];
    case 1: return static_cast<std::uint32_t>(rng());
    default: {
      const float f = static_cast<float>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 8.0f;
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      return u;
    }
  }
}

Start random_start(std::mt19937_64& rng) {
  Start st{};
  for (int r = 0; r < 16; ++r) {
    st.pointer[r] = kData;
    st.gpr[r] = interesting(rng);
    if (r != RSP && rng() % 4 == 0) {
      // Mostly within the window, readable; sometimes above the entry's
      // rsp, so comparisons cross it.
      st.pointer[r] = rng() % 4 ? -static_cast<std::int64_t>(8 + rng() % 600)
                                : static_cast<std::int64_t>(rng() % 1216) - 608;
      st.gpr[r] = stack_base() + static_cast<std::uint64_t>(st.pointer[r]);
    }
  }
  st.pointer[RSP] = kRsp;
  st.gpr[RSP] = stack_base() + static_cast<std::uint64_t>(kRsp);
  st.rflags = 0x202 | (rng() & kArithFlags);
  for (auto& x : st.xmm) {
    for (auto& l : x) l = lane(rng);
  }
  for (auto& b : st.stack) b = static_cast<std::uint8_t>(rng());
  return st;
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// A random general register of `bits` bits, never rsp; with `high` (the
// form names ah..bh), one of the four that have a high byte.
ZydisRegister random_gpr(int bits, bool high, std::mt19937_64& rng) {
  for (;;) {
    const int id = static_cast<int>(rng() % (high ? 4 : 16));
    if (id == RSP) continue;
    static const ZydisRegister r8[] = {
        ZYDIS_REGISTER_AL,   ZYDIS_REGISTER_CL,   ZYDIS_REGISTER_DL,   ZYDIS_REGISTER_BL,
        ZYDIS_REGISTER_SPL,  ZYDIS_REGISTER_BPL,  ZYDIS_REGISTER_SIL,  ZYDIS_REGISTER_DIL,
        ZYDIS_REGISTER_R8B,  ZYDIS_REGISTER_R9B,  ZYDIS_REGISTER_R10B, ZYDIS_REGISTER_R11B,
        ZYDIS_REGISTER_R12B, ZYDIS_REGISTER_R13B, ZYDIS_REGISTER_R14B, ZYDIS_REGISTER_R15B};
    switch (bits) {
      case 8: return r8[id];
      case 16: return static_cast<ZydisRegister>(ZYDIS_REGISTER_AX + id);
      case 32: return static_cast<ZydisRegister>(ZYDIS_REGISTER_EAX + id);
      default: return static_cast<ZydisRegister>(ZYDIS_REGISTER_RAX + id);
    }
  }
}

// What an encoding's operands are drawn from: the form, the addresses of
// the branch target, the maths call's slot and the library's own data, and
// the start state a stack operand's index register is put in.
struct Operands {
  const Form& f;
  std::uint64_t taken, slot, data;
  Start& st;
  std::mt19937_64& rng;
  int* index;
  bool high;   // the form names ah..bh: no register that needs a REX
  bool shift;  // a shift's count is cl
};

// lea's operand: any base, index and scale.
void address_operand(const Operands& a, ZydisEncoderOperand& o) {
  std::mt19937_64& rng = a.rng;
  o.type = ZYDIS_OPERAND_TYPE_MEMORY;
  o.mem.base =
      rng() % 5 == 0 ? ZYDIS_REGISTER_NONE : static_cast<ZydisRegister>(ZYDIS_REGISTER_RAX + rng() % 16);
  o.mem.index = rng() % 3 == 0 ? ZYDIS_REGISTER_NONE : random_gpr(64, a.high, rng);
  o.mem.scale = o.mem.index == ZYDIS_REGISTER_NONE ? 0 : static_cast<std::uint8_t>(1u << (rng() % 4));
  if (o.mem.base == ZYDIS_REGISTER_NONE && o.mem.index == ZYDIS_REGISTER_NONE)
    o.mem.base = ZYDIS_REGISTER_RSP;
  o.mem.displacement = static_cast<std::int32_t>(interesting(rng));
  o.mem.size = 8;
}

// A memory operand of `kind` (mN): the maths function's slot for a call,
// sometimes the library's own data, else bytes of the stack.
void memory_operand(const Operands& a, const std::string& kind, ZydisEncoderOperand& o) {
  std::mt19937_64& rng = a.rng;
  Start& st = a.st;
  const int size = std::stoi(kind.substr(1)) / 8;
  o.type = ZYDIS_OPERAND_TYPE_MEMORY;
  o.mem.size = static_cast<std::uint16_t>(size);
  if (a.f.mnemonic == "call") {  // through the maths function's slot
    o.mem.base = ZYDIS_REGISTER_RIP;
    o.mem.displacement = static_cast<std::int64_t>(a.slot);  // absolute; made relative by the encoder
    return;
  }
  const bool stack_op = a.f.mnemonic == "push" || a.f.mnemonic == "pop";
  if (!stack_op && rng() % 4 == 0) {
    // The library's own data, rip-relative (reads; the executor
    // refuses a write there).
    std::uint64_t off = rng() % static_cast<std::uint64_t>(kEnd - kOwnData - size + 1);
    if (size == 16) off &= ~15ull;
    o.mem.base = ZYDIS_REGISTER_RIP;
    o.mem.displacement = static_cast<std::int64_t>(a.data + off);
    return;
  }
  // Base rsp, or rbp when it points into the stack; the bytes stay
  // within reach of rsp (its red zone included) and below the entry's.
  const bool rbp = st.pointer[RBP] != kData && st.pointer[RBP] < -8 && rng() % 3 == 0;
  const std::int64_t base = rbp ? st.pointer[RBP] : kRsp;
  std::int64_t off =
      kRsp - 128 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(-kRsp + 128 - size - 8));
  if (stack_op) off = std::max<std::int64_t>(off, kRsp);
  if (size == 16) off = (off & ~15) + 8;  // aligned natively (offset 0 is 8 past a boundary)
  o.mem.base = rbp ? ZYDIS_REGISTER_RBP : ZYDIS_REGISTER_RSP;
  o.mem.displacement = off - base;
  if (a.index == nullptr) return;
  int id;
  do id = static_cast<int>(rng() % (a.high ? 8 : 16));  // ah..bh take no REX
  while (id == RSP || id == RBP);
  // 16-byte accesses stay aligned: a scale of 8 and an even index.
  const std::int64_t k = static_cast<std::int64_t>(rng() % 4) * (size == 16 ? 2 : 1);
  o.mem.index = static_cast<ZydisRegister>(ZYDIS_REGISTER_RAX + id);
  o.mem.scale = static_cast<std::uint8_t>(size == 16 ? 8 : 1u << (rng() % 4));
  o.mem.displacement -= k * o.mem.scale;
  st.gpr[id] = static_cast<std::uint64_t>(k);
  st.pointer[id] = kData;
  *a.index = id;
}

// An immediate of `kind` (iN): a shift's count in range, ret's 8, a
// compare's predicate or a shuffle's lanes, else a value of its width.
void immediate_operand(const Operands& a, const std::string& kind, ZydisEncoderOperand& o) {
  std::mt19937_64& rng = a.rng;
  const int bits = std::stoi(kind.substr(1));
  o.type = ZYDIS_OPERAND_TYPE_IMMEDIATE;
  std::int64_t v;
  switch (bits) {
    case 8: v = static_cast<std::int8_t>(a.shift ? rng() % 70 : interesting(rng)); break;
    case 16: v = static_cast<std::int16_t>(200 + rng() % 30000) * (rng() % 2 ? 1 : -1); break;
    case 32: v = static_cast<std::int32_t>(200 + rng() % 0x7FFFFF00) * (rng() % 2 ? 1 : -1); break;
    default: v = static_cast<std::int64_t>((rng() | (1ull << 40)) & ~(1ull << 63)); break;  // beyond 32 bits
  }
  if (a.f.mnemonic == "ret") v = 8;
  o.imm.s = v;
  if (bits == 8 && (a.f.mnemonic == "cmpps" || a.f.mnemonic == "cmpss")) o.imm.u = rng() % 8;
  if (bits == 8 && (a.f.mnemonic == "shufps" || a.f.mnemonic == "pshufd")) o.imm.u = rng() % 256;
}

// Operand `i` of the form into `req`: false for a kind the test cannot draw.
bool add_operand(const Operands& a, std::size_t i, ZydisEncoderRequest& req) {
  const std::string& k = a.f.operands[i];
  ZydisEncoderOperand& o = req.operands[req.operand_count++];
  if (k == "r8h") {
    o.type = ZYDIS_OPERAND_TYPE_REGISTER;
    static const ZydisRegister h[] = {ZYDIS_REGISTER_AH, ZYDIS_REGISTER_CH, ZYDIS_REGISTER_DH,
                                      ZYDIS_REGISTER_BH};
    o.reg.value = h[a.rng() % 4];
  } else if (k[0] == 'r' && k.rfind("rel", 0) != 0) {
    o.type = ZYDIS_OPERAND_TYPE_REGISTER;
    o.reg.value = a.shift && i == 1 ? ZYDIS_REGISTER_CL : random_gpr(std::stoi(k.substr(1)), a.high, a.rng);
  } else if (k == "xmm") {
    o.type = ZYDIS_OPERAND_TYPE_REGISTER;
    o.reg.value = static_cast<ZydisRegister>(ZYDIS_REGISTER_XMM0 + a.rng() % 16);
  } else if (k == "m") {
    address_operand(a, o);
  } else if (k[0] == 'm') {
    memory_operand(a, k, o);
  } else if (k.rfind("rel", 0) == 0) {
    o.type = ZYDIS_OPERAND_TYPE_IMMEDIATE;
    o.imm.u = a.taken;
    req.branch_width = k == "rel8" ? ZYDIS_BRANCH_WIDTH_8 : ZYDIS_BRANCH_WIDTH_32;
  } else if (k[0] == 'i') {
    immediate_operand(a, k, o);
  } else {
    return false;
  }
  return true;
}

// The encoder's bytes with the legacy prefixes the form names, in its
// order, in place of any the encoder chose (those that select the opcode
// kept), a relative branch re-aimed past them; checked to decode as the row.
Encoded with_form_prefixes(const Form& f, const std::string& row, const std::uint8_t* buf, ZyanUSize len,
                           bool branch) {
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction ins;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, buf, len, &ins, ops))) return {{}, "undecodable encoding"};
  std::vector<std::uint8_t> out;
  static const std::map<std::string, std::uint8_t> kBytes = {
      {"66", 0x66}, {"67", 0x67}, {"rep", 0xF3}, {"repne", 0xF2}, {"lock", 0xF0}, {"cs", 0x2E},
      {"ss", 0x36}, {"ds", 0x3E}, {"es", 0x26},  {"fs", 0x64},    {"gs", 0x65}};
  for (const auto& p : f.prefixes) {
    if (p != "rex.w") out.push_back(kBytes.at(p));
  }
  std::size_t skip = 0;
  std::vector<std::uint8_t> kept;
  for (int i = 0; i < ins.raw.prefix_count; ++i) {
    const auto& p = ins.raw.prefixes[i];
    const bool legacy = (p.value & 0xF0) != 0x40;
    if (legacy && p.type != ZYDIS_PREFIX_TYPE_MANDATORY) {
      ++skip;
      continue;
    }
    ++skip;
    kept.push_back(p.value);
  }
  out.insert(out.end(), kept.begin(), kept.end());
  out.insert(out.end(), buf + skip, buf + len);
  // A relative branch moved by the prefixes put in front: re-aim it.
  const long moved = static_cast<long>(out.size()) - static_cast<long>(len);
  if (branch && moved != 0) {
    const int w = f.operands[0] == "rel8" ? 1 : 4;
    std::int64_t rel = 0;
    std::memcpy(&rel, out.data() + out.size() - w, static_cast<std::size_t>(w));
    if (w == 1) rel = static_cast<std::int8_t>(rel);
    if (w == 4) rel = static_cast<std::int32_t>(rel);
    rel -= moved;
    std::memcpy(out.data() + out.size() - w, &rel, static_cast<std::size_t>(w));
  }
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, out.data(), out.size(), &ins, ops)))
    return {{}, "undecodable encoding"};
  const std::string got = instruction_form(ins, ops);
  if (got != row) return {{}, "encoded as `" + got + "`"};
  if (ins.length != out.size()) return {{}, "length"};
  return {out, ""};
}

// One instruction of the row's form at `address`, its registers and
// offsets random; memory operands kept inside the stack window. With
// `index`, a stack operand is addressed through an index register too, a
// small number put in `st` and its register named in *index.
Encoded encode(const std::string& row, std::uint64_t address, std::uint64_t taken, std::uint64_t slot,
               std::uint64_t data, Start& st, std::mt19937_64& rng, int* index = nullptr) {
  const Form f = parse(row);
  ZydisEncoderRequest req;
  std::memset(&req, 0, sizeof req);
  req.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
  req.mnemonic = mnemonic_of(f.mnemonic);
  if (req.mnemonic == ZYDIS_MNEMONIC_INVALID) return {{}, "no mnemonic " + f.mnemonic};
  bool high = false;
  for (const auto& o : f.operands) high |= o == "r8h";
  const bool shift = f.mnemonic == "shl" || f.mnemonic == "shr" || f.mnemonic == "sar";
  const bool branch = !f.operands.empty() && f.operands[0].rfind("rel", 0) == 0;
  const Operands a{f, taken, slot, data, st, rng, index, high, shift};
  for (std::size_t i = 0; i < f.operands.size(); ++i) {
    if (!add_operand(a, i, req)) return {{}, "operand kind " + f.operands[i]};
  }
  if (branch) req.branch_type = ZYDIS_BRANCH_TYPE_NONE;
  std::uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
  ZyanUSize len = sizeof buf;
  if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&req, buf, &len, address))) {
    return {{}, "the encoder has no encoding"};
  }
  return with_form_prefixes(f, row, buf, len, branch);
}

// The flag-setting instructions put before a row that reads the flags.
const char* const kSetters[] = {"rex.w cmp r64, r64", "cmp r32, r32",    "cmp r8, r8",   "rex.w sub r64, r64",
                                "test r32, r32",      "and r32, r32",    "add r32, r32", "rex.w add r64, i8",
                                "ucomiss xmm, xmm",   "comiss xmm, xmm", "xor r32, r32", "rex.w cmp r64, i8",
                                "66 cmp r16, r16",    "inc r32",         "dec r32"};

bool condition_holds(Cc c, std::uint64_t fl) {
  const bool cf = fl & 1, pf = fl & 4, zf = fl & 0x40, sf = fl & 0x80, of = fl & 0x800;
  switch (c) {
    case Cc::o: return of;
    case Cc::no: return !of;
    case Cc::b: return cf;
    case Cc::ae: return !cf;
    case Cc::e: return zf;
    case Cc::ne: return !zf;
    case Cc::be: return cf || zf;
    case Cc::a: return !cf && !zf;
    case Cc::s: return sf;
    case Cc::ns: return !sf;
    case Cc::p: return pf;
    case Cc::np: return !pf;
    case Cc::l: return sf != of;
    case Cc::ge: return sf == of;
    case Cc::le: return zf || sf != of;
    case Cc::g: return !zf && sf == of;
  }
  return false;
}

}  // namespace

// Runs one row from many random states on both sides.
class NativeCheck {
 public:
  struct Tally {
    int ran = 0;      // trials the executor ran to the end
    int refused = 0;  // trials it refused (a pointer where it takes none, and so on)
    std::vector<std::string> mismatches;
  };

  // With `split`, registers hold values the run must split on: each data
  // register, and an index register in every stack operand, is
  // `p ? v : w` on a comparison p of an input, whose truth (drawn at
  // random) picks the value the processor gets.
  static Tally row(const FormRow& row, int trials, std::uint64_t seed, bool split = false) {
    Tally t;
    std::mt19937_64 rng(seed);
    Page page;
    for (int i = 0; i < trials && t.mismatches.size() < 3; ++i) one(row, page, rng, t, split);
    return t;
  }

 private:
  // The code page of a trial: int3 everywhere but the exit stubs and the
  // branch target, the maths function's address in its slot, random bytes
  // for the library's own data.
  static void prepare(Page& page, std::mt19937_64& rng) {
    std::memset(page.base, 0xCC, kEnd);
    exit_stub(page.base + kFall, kp_native_exit);
    page.base[kTaken - 1] = 0x90;  // the branch target: a nop, then the taken exit
    exit_stub(page.base + kTaken, kp_native_exit_taken);
    const auto expf_address = reinterpret_cast<std::uint64_t>(static_cast<float (*)(float)>(&::expf));
    std::memcpy(page.base + kSlot, &expf_address, 8);
    for (std::size_t k = kOwnData; k < kEnd; ++k) page.base[k] = static_cast<std::uint8_t>(rng());
  }

  // The encoding put at `at` and `at` moved past it; false, the failure
  // (after `what`) in the tally, when there is none.
  static bool put(Page& page, std::size_t& at, const Encoded& e, const std::string& what, Tally& t) {
    if (!e.error.empty()) {
      t.mismatches.push_back(what + e.error);
      return false;
    }
    std::memcpy(page.base + at, e.bytes.data(), e.bytes.size());
    at += e.bytes.size();
    return true;
  }

  // The row's instruction at the page's start, after a flag setter when it
  // reads the flags, and nops to the fall-through exit: where the code
  // ends, or nothing (the failure in the tally). A setter's form starts
  // `program`.
  static std::optional<std::size_t> assemble(const FormRow& row, Page& page, std::mt19937_64& rng, Start& st,
                                             int* index, std::string& program, Tally& t) {
    std::size_t at = kCode;
    if (row.reads_flags) {
      // Half the time a float compare: the only setter whose parity the
      // executor models.
      const std::string setter = rng() % 2 ? kSetters[rng() % std::size(kSetters)] : kSetters[8 + rng() % 2];
      const Encoded e =
          encode(setter, page.at(at), page.at(kTaken - 1), page.at(kSlot), page.at(kOwnData), st, rng);
      if (!put(page, at, e, "setter " + setter + ": ", t)) return std::nullopt;
      program = setter + "; ";
    }
    const Encoded e =
        encode(row.form, page.at(at), page.at(kTaken - 1), page.at(kSlot), page.at(kOwnData), st, rng, index);
    if (!put(page, at, e, "", t)) return std::nullopt;
    // Fall through to the exit stub.
    if (at > kFall) {
      t.mismatches.push_back("code too long");
      return std::nullopt;
    }
    for (std::size_t k = at; k < kFall; ++k) page.base[k] = 0x90;
    return at;
  }

  // The page's code up to `at` as text, for the tally's messages.
  static std::string disassembly(const Page& page, std::size_t at) {
    std::string text;
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter fmt;
    ZydisFormatterInit(&fmt, ZYDIS_FORMATTER_STYLE_ATT);
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    for (std::size_t k = kCode; k < at; k += ins.length) {
      ZydisDecoderDecodeFull(&dec, page.base + k, at - k, &ins, ops);
      char buf[128];
      ZydisFormatterFormatInstruction(&fmt, &ins, ops, ins.operand_count_visible, buf, sizeof buf, page.at(k),
                                      nullptr);
      text += std::string(buf) + (k + ins.length < at ? "; " : "");
    }
    return text;
  }

  // The code page as the executor sees a library: its bytes in one
  // executable page, the slot bound to the kernel's maths function.
  static Image image_of(const Page& page, const catalog::Kernel& k) {
    Image img;
    img.file.assign(page.base, page.base + kEnd);
    img.segments.push_back({page.at(0), kEnd, kEnd, 0, true, false});
    img.pages.push_back({page.at(0), page.at(0) + Page::kSize, true, false, true});
    img.entry = page.at(kCode);
    img.got[page.at(kSlot)] = k.import->symbol;
    img.got_version[page.at(kSlot)] = k.import->version;
    return img;
  }

  // The side of a split the trial takes: whether the input's comparison
  // `atom` holds, and the index register of a stack operand (or -1).
  struct Side {
    bool split;
    int index;
    bool holds;
    TermId atom;
  };

  // The start state into the executor's: pointers into the stack as such,
  // data as constants (with a split, the index register and some others as
  // a select on the comparison), the xmm lanes and the stack's bytes, and
  // for ret the return address the processor goes back to.
  static void load(Machine& m, Terms& terms, State& s, const Start& st, const Side& side, bool ret,
                   const Page& page, std::mt19937_64& rng) {
    for (int r = 0; r < 16; ++r) {
      s.gpr[r] = st.pointer[r] != kData ? Value{Base::stack, 0, st.pointer[r]}
                                        : Value{Base::none, 0, 0, terms.constant(st.gpr[r], 64)};
      if (side.split && st.pointer[r] == kData && (r == side.index || rng() % 2 == 0)) {
        const TermId other = terms.constant(interesting(rng), 64);
        s.gpr[r].t = side.holds ? terms.select(side.atom, s.gpr[r].t, other)
                                : terms.select(side.atom, other, s.gpr[r].t);
      }
    }
    for (int x = 0; x < 16; ++x) {
      for (int l = 0; l < 4; ++l) s.xmm[x][l] = terms.f32(st.xmm[x][l]);
    }
    for (std::int64_t b = 0; b < kWindow; ++b) {
      m.stack_put(s, b - kWindow, Value{Base::none, 0, 0, terms.constant(st.stack[b], 8)}, 1);
    }
    if (ret)
      m.stack_put(s, kRsp,
                  Value{Base::image, Machine::kReturnMark, static_cast<std::int64_t>(page.at(kFall))}, 8);
  }

  // The executor run until the code leaves the page's code: false when it
  // refused. A decision the executor splits on is taken the way its inputs
  // decide it (the run follows both; only this one is compared).
  static bool follow(Machine& m, State& s, Terms& terms, const LeafBits& leaf, const Page& page) {
    bool refused = false;
    auto truth = [&](TermId p) -> std::optional<bool> {
      try {
        return evaluate(terms, p, leaf) != 0;
      } catch (const std::domain_error&) {
        return std::nullopt;
      }
    };
    for (int splits = 0; !refused && s.rip < page.at(kFall) && s.rip != page.at(kTaken - 1);) {
      try {
        if (m.single(s)) throw Refuse{"returned from the entry"};
      } catch (const Refuse&) {
        refused = true;
      } catch (const Split& split) {
        const std::optional<bool> v = truth(split.atom);
        if (!v || ++splits > 8) {
          refused = true;  // a decision on an unknown: the run follows both ways
        } else {
          s.assumed[split.atom] = *v;
        }
      }
    }
    return !refused;
  }

  static std::uint8_t* window() { return reinterpret_cast<std::uint8_t*>(stack_base() - kWindow); }

  // The processor's run from the same start (for ret, the same return
  // address on the stack); the stack's bytes stay in window().
  static CpuState run_native(const Start& st, const Page& page, bool ret) {
    CpuState cpu{};
    std::memcpy(cpu.gpr, st.gpr, sizeof cpu.gpr);
    cpu.rflags = st.rflags;
    std::memcpy(cpu.xmm, st.xmm, sizeof cpu.xmm);
    std::memcpy(window(), st.stack, kWindow);
    if (ret) {
      const std::uint64_t back = page.at(kFall);
      std::memcpy(reinterpret_cast<void*>(stack_base() + kRsp), &back, 8);
    }
    kp_native_run(&cpu, page.base + kCode);
    return cpu;
  }

  // The executor's end state held against the processor's: each value the
  // executor knows must be the processor's, bit for bit.
  struct Judge {
    Terms& terms;
    const LeafBits& leaf;
    const std::string& program;
    Tally& t;

    void fail(const std::string& what) const {
      if (t.mismatches.size() < 3) t.mismatches.push_back(program + ": " + what);
    }
    bool bits(const Value& v, std::uint64_t& out) const {  // false: unknown
      switch (v.base) {
        case Base::stack: out = stack_base() + static_cast<std::uint64_t>(v.off); return true;
        case Base::image: out = static_cast<std::uint64_t>(v.off); return true;
        case Base::none:
          try {
            out = evaluate(terms, v.t, leaf);
            return true;
          } catch (const std::domain_error&) {
            return false;
          }
        default: out = 0; return true;
      }
    }
    // Where the code went, the general registers and the xmm lanes.
    void registers(const State& s, const CpuState& cpu, const Page& page, std::uint64_t after) const {
      const std::uint64_t native_rip = cpu.taken ? page.at(kTaken - 1) : after;
      if (s.rip != native_rip && !(s.rip >= after && s.rip <= page.at(kFall) && !cpu.taken)) {
        fail("went to " + hex(s.rip) + ", the processor to " + hex(native_rip));
      }
      for (int r = 0; r < 16; ++r) {
        std::uint64_t v;
        if (bits(s.gpr[r], v) && v != cpu.gpr[r]) {
          fail("gpr " + std::to_string(r) + " is " + hex(v) + ", the processor's " + hex(cpu.gpr[r]));
        }
      }
      for (int x = 0; x < 16; ++x) {
        for (int l = 0; l < 4; ++l) {
          std::uint64_t v;
          std::uint32_t n;
          std::memcpy(&n, &cpu.xmm[x][4 * l], 4);
          if (bits(Value{Base::none, 0, 0, s.xmm[x][l]}, v) && v != n) {
            fail("xmm" + std::to_string(x) + "[" + std::to_string(l) + "] is " + hex(v) +
                 ", the processor's " + hex(n));
          }
        }
      }
    }
    // The stack's bytes, and each condition code the executor models.
    void memory_and_flags(Machine& m, State& s, const CpuState& cpu) const {
      for (std::int64_t b = -kWindow; b < 0; ++b) {
        auto it = s.stack.find(b);
        if (it == s.stack.end()) continue;  // unknown (a call overwrote it)
        std::uint64_t v;
        if (!bits(it->second.whole, v)) continue;
        const auto byte = static_cast<std::uint8_t>(v >> (8 * it->second.index));
        const std::uint8_t n = window()[b + kWindow];
        if (byte != n)
          fail("stack byte " + std::to_string(b) + " is " + hex(byte) + ", the processor's " + hex(n));
      }
      for (int c = 0; c < 16; ++c) {
        TermId p;
        try {
          p = m.condition_of(s, static_cast<Cc>(c));
        } catch (const Refuse&) {
          continue;  // not modelled: unknown
        }
        std::uint64_t v;
        if (!bits(Value{Base::none, 0, 0, p}, v)) continue;
        if ((v != 0) != condition_holds(static_cast<Cc>(c), cpu.rflags)) {
          fail("condition " + std::to_string(c) + " is " + std::to_string(v) + ", the processor's flags " +
               hex(cpu.rflags));
        }
      }
    }
  };

  static void one(const FormRow& row, Page& page, std::mt19937_64& rng, Tally& t, bool split) {
    Start st = random_start(rng);
    int index = -1;
    prepare(page, rng);
    std::string program;
    const std::optional<std::size_t> at = assemble(row, page, rng, st, split ? &index : nullptr, program, t);
    if (!at) return;
    const std::uint64_t after = page.at(*at);
    program += disassembly(page, *at);
    const bool ret = row.form == "ret" || row.form == "rep ret";

    // ---- the executor ----
    const catalog::Kernel& k = *catalog::find("decay_1");
    const Image img = image_of(page, k);
    Terms terms;
    Machine m(img, k, terms, Limits{});
    State s = m.start();
    // The input the split's comparison reads: 0 when it holds.
    const bool holds = rng() % 2 == 0;
    const TermId atom = terms.ieq(terms.input(1, 0, 32), terms.constant(0, 32));
    // Where the test put the regions: the stack's bytes at stack_base(), the
    // code page's at their own addresses.
    const LeafBits leaf = [&](std::uint32_t slot, std::uint32_t) -> std::uint64_t {
      if (slot & kAddressLeaf)
        return slot == (kAddressLeaf | static_cast<std::uint32_t>(Base::stack) << 16) ? stack_base() : 0;
      return holds ? 0 : 1;
    };
    load(m, terms, s, st, Side{split, index, holds, atom}, ret, page, rng);
    if (!follow(m, s, terms, leaf, page)) {
      ++t.refused;
      return;
    }

    // ---- the processor ----
    const CpuState cpu = run_native(st, page, ret);
    ++t.ran;
    const Judge judge{terms, leaf, program, t};
    judge.registers(s, cpu, page, after);
    judge.memory_and_flags(m, s, cpu);
  }
};

namespace {

TEST(Forms, EveryRowOfTheTableBehavesAsTheProcessor) {
  int rows = 0;
  std::uint64_t seed = 1;
  for (const FormRow& row : form_table()) {
    ++rows;
    const NativeCheck::Tally t = NativeCheck::row(row, 40, seed++);
    EXPECT_TRUE(t.mismatches.empty()) << row.form << ": " << t.mismatches.front();
    EXPECT_GT(t.ran, 0) << row.form << ": no trial ran (" << t.refused << " refused)";
  }
  EXPECT_GT(rows, 0);
}

// A split (an address or condition on a value the run does not know)
// happens before the instruction writes anything: the side the input
// decides runs the whole instruction from the state it started from, and
// must end where the processor does. Every row that reads memory through
// registers, reads flags or moves a register is run with its registers on
// both sides of a comparison.
TEST(Forms, EveryRowThatCanSplitBehavesAsTheProcessorOnEachSide) {
  int split_rows = 0;
  std::uint64_t seed = 100000;
  for (const FormRow& row : form_table()) {
    const bool stack_operand = row.form.find(" m") != std::string::npos && row.form.find("call") != 0;
    if (!stack_operand && !row.reads_flags) continue;
    ++split_rows;
    const NativeCheck::Tally t = NativeCheck::row(row, 40, seed++, true);
    EXPECT_TRUE(t.mismatches.empty()) << row.form << ": " << t.mismatches.front();
    EXPECT_GT(t.ran, 0) << row.form << ": no trial ran (" << t.refused << " refused)";
  }
  EXPECT_GT(split_rows, 50);
}

std::vector<std::uint8_t> hex_bytes(const std::string& h) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string form_of(const std::string& h) {
  const std::vector<std::uint8_t> b = hex_bytes(h);
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction ins;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, b.data(), b.size(), &ins, ops))) return "undecodable";
  return instruction_form(ins, ops);
}

TEST(Forms, EncodingsThatResembleARowAreNotOne) {
  // Each is named by its whole form, and no row has it: prefixes a vendor
  // reads otherwise, address and operand sizes other than the row's, the
  // string move beside SSE2's movsd, segments, lock and rep.
  const std::pair<const char*, const char*> cases[] = {
      {"660f8400000000", "66 jz rel32"},
      {"6674fe", "66 jz rel8"},
      {"66c3", "66 ret"},
      {"48c3", "rex.w ret"},
      {"c20800", "ret i16"},
      {"66e800000000", "66 call rel32"},
      {"48e800000000", "rex.w call rel32"},
      {"66e900000000", "66 jmp rel32"},
      {"48eb00", "rex.w jmp rel8"},
      {"2e74fe", "cs jz rel8"},
      {"3e74fe", "ds jz rel8"},
      {"678d00", "67 lea r32, m"},
      {"67488d4424f8", "67 rex.w lea r64, m"},
      {"a5", "movsd"},
      {"f3a5", "rep movsd"},
      {"665b", "66 pop r16"},
      {"6653", "66 push r16"},
      {"666a00", "66 push i8"},
      {"64488b00", "fs rex.w mov r64, m64"},
      {"f00100", "lock add m32, r32"},
      {"f2c3", "repne ret"},
      {"480f58c1", "rex.w addps xmm, xmm"},
      {"660f58c1", "addpd xmm, xmm"},
      {"48660100", "rex(ignored) 66 add m16, r16"},
      {"c5f858c1", "vex vaddps xmm, xmm, xmm"},
      {"3effd0", "ds call r64"},
      {"f20f58c1", "addsd xmm, xmm"},
      {"67e300", "67 jecxz rel8"},
      {"f2a5", "repne movsd"},
      {"f390", "pause"},
      {"f2e800000000", "repne call rel32"},
      {"416689c0", "rex(ignored) 66 mov r16, r16"},
      {"4840c3", "rex(ignored) ret"},
      // two prefixes that each select an opcode: which one does is not
      // something to rely on, so neither mix is a row
      {"f2f30f58c1", "repne addss xmm, xmm"},
      {"f3f20f58c1", "rep addsd xmm, xmm"},
      {"66f30f58c1", "66 addss xmm, xmm"},
      {"f3660f58c1", "66 addss xmm, xmm"},
  };
  for (const auto& [bytes, form] : cases) {
    EXPECT_EQ(form_of(bytes), form) << bytes;
    EXPECT_EQ(find_form(form_of(bytes)), nullptr) << bytes << ": " << form_of(bytes);
  }
  // And encodings that differ only in what the operands name are the row.
  for (const auto& [bytes, form] : {std::pair{"40eb00", "jmp rel8"}, std::pair{"f3c3", "rep ret"},
                                    std::pair{"66662e0f1f840000000000", "66 66 cs nop m16, r16"},
                                    std::pair{"4489c0", "mov r32, r32"}, std::pair{"88e0", "mov r8, r8h"}}) {
    EXPECT_EQ(form_of(bytes), form) << bytes;
    EXPECT_NE(find_form(form_of(bytes)), nullptr) << bytes;
  }
}

TEST(Forms, EachRowIsItsOwnForm) {
  // Rows are distinct, and each names a form the text of an instruction
  // can take (the test above encodes every one).
  std::map<std::string, int> seen;
  for (const FormRow& row : form_table()) EXPECT_EQ(++seen[row.form], 1) << row.form;
}

}  // namespace
}  // namespace kp::prover::symbolic
