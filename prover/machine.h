// The symbolic machine behind execute(): its state, and the class whose
// members are spread over the executor's files by what they model:
//   exec.cpp      the run, paths, registers, operands, flags, the instructions
//   memory.cpp    addresses, loads and stores (slots, stack, the library's data)
//   calls.cpp     local calls and the maths call
//   contract.cpp  the calling contract: what may be touched, and the return
// Internal to the prover.
#pragma once

#include <Zydis/Zydis.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "exec.h"
#include "kernelpack/contract.h"
#include "forms.h"
#include "text/text.h"

namespace kp::prover::symbolic {

using catalog::Role;

// Where a 64-bit value points, when it is a pointer.
enum class Base : std::uint8_t { none, args, slot, stack, image };

// A general register's value: a pointer (base + concrete offset) or data
// (a 64-bit term, often a constant).
struct Value {
  Base base = Base::none;
  std::uint32_t slot = 0;
  std::int64_t off = 0;
  TermId t = 0;
  bool operator==(const Value&) const = default;
};

// What the last flag-setting instruction compared.
struct Flags {
  enum Kind { none, sub, add, logic, fcmp } kind = none;
  int width = 0;
  Value a, b, r;        // integer: operands and result
  TermId x = 0, y = 0;  // fcmp: comiss x, y (x the register operand)
};

// One byte of the stack: byte `index` of the `size`-byte value `whole`
// stored there. Bytes are kept by address, so a store over part of an
// earlier one changes exactly the bytes it covers, and a load that spans
// several stores puts its value together from their bytes.
struct StackByte {
  Value whole;
  std::uint8_t size = 0;
  std::uint8_t index = 0;
};

// The deepest the stack pointer may go below its value at the entry; a
// deeper frame is refused, not modelled (the real run could run off the
// thread's stack).
inline constexpr std::int64_t kMaxFrame = KERNELPACK_FRAME_BYTES;
// The most stack bytes a path may hold where it splits in two.
inline constexpr std::size_t kMaxSplitStack = 4096;
// Where the stack's offsets are put when pointers into it are compared:
// offsets of one region compare as the addresses they are, signed or
// unsigned, as the region does not wrap and lies in the lower half.
inline constexpr std::uint64_t kRegionBase = 1ull << 46;

struct State {
  std::uint64_t rip = 0;
  Value gpr[16];
  TermId xmm[16][4] = {};
  Flags flags;
  std::vector<std::vector<TermId>> cells;   // per slot (index = slot number); 0 = never written
  std::map<std::int64_t, StackByte> stack;  // by offset from the entry's rsp
  std::unordered_map<TermId, bool> assumed;
  std::size_t calls = 0;
  // The candidates of the kernel's choice read on this path: slot -> the
  // address of the first read.
  std::map<std::uint32_t, std::uint64_t> candidates_read;
};

// A data-dependent decision: the run splits on `atom`.
struct Split {
  TermId atom;
};
// The run cannot go on.
struct Refuse {
  std::string why;
};

enum Gpr { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr int kCalleeSaved[] = {RBX, RBP, 12, 13, 14, 15};

using text::hex;

class Machine {
 public:
  Machine(const Image& img, const catalog::Kernel& k, Terms& t, Limits lim)
      : img_(img), k_(k), t_(t), lim_(lim) {
    ZydisDecoderInit(&dec_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&fmt_, ZYDIS_FORMATTER_STYLE_ATT);
  }

  Run run();

  // For the tests that hold each form against the processor: the state at
  // the entry; one instruction at s.rip (true when it returned from the
  // entry), throwing Refuse or Split as the run would; and the truth of a
  // condition on the flags.
  State start();
  bool single(State& s);
  TermId condition_of(State& s, Cc c) { return cond(s, c); }

 private:
  struct Path {
    bool done = false;
    Stop stop;
    std::map<std::pair<std::uint32_t, std::uint32_t>, TermId> outputs;
    std::size_t calls = 0;
  };

  // ---- the run (exec.cpp) ----
  // Runs one path to its return; splits where the run depends on data.
  Path path(State s);
  // One instruction as one transaction: a Split leaves `s` as it was
  // before the instruction, so each side runs the whole instruction again
  // from the state it started from (nothing it wrote before the split
  // stays, and nothing runs twice).
  std::optional<Path> transact(State& s);
  // Decodes the instruction at rip into ins_ and ops_, or throws Refuse.
  void fetch(std::uint64_t rip);
  Path merge(TermId atom, Path yes, Path no);
  Path stopped(std::uint64_t at, std::string instruction, std::string why);
  std::string text(std::uint64_t at);

  // ---- values ----
  static Value data(TermId t) { return Value{Base::none, 0, 0, t}; }
  // A pointer moved by k bytes (mod 2^64, as the processor adds). Offsets
  // stay within 2^40 of their region: farther is refused, so offsets never
  // overflow and a region's pointers never wrap around the address space.
  static Value moved(Value p, std::uint64_t k) {
    p.off = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.off) + k);
    if (p.off > (std::int64_t{1} << 40) || p.off < -(std::int64_t{1} << 40)) {
      throw Refuse{"a pointer moved more than 2^40 bytes from its region"};
    }
    return p;
  }
  Value num(std::uint64_t v) { return data(t_.constant(v, 64)); }
  // The term under the path's assumptions, as a constant; splits when an
  // undecided comparison decides it.
  std::uint64_t concrete(State& s, TermId t);

  // ---- registers ----
  struct RegRef {
    int index;  // 0..15
    int width;  // bits
    bool xmm;
    int shift = 0;  // 8 for ah, bh, ch and dh: bits 8..15 of their register
  };
  RegRef reg(ZydisRegister r);
  // A general register's value at `width` bits: pointers only whole.
  Value get(const State& s, RegRef r);
  void set(State& s, RegRef r, const Value& v);
  TermId address_bits(const Value& p);

  // ---- memory (memory.cpp) ----
  struct Addr {
    Base base;
    std::uint32_t slot;
    std::int64_t off;
  };
  std::string slot_name(std::uint32_t k) {
    return std::string(k_.slot(k).name) + " (slot " + std::to_string(k) + ")";
  }
  Addr address(State& s, const ZydisDecodedOperand& op, std::uint64_t rip);
  // `bytes` bytes at a as 32-bit lanes (bytes a multiple of 4), or one
  // value of 1, 2 or 8 bytes in lanes[0].
  std::vector<TermId> load(State& s, const Addr& a, int bytes, bool aligned);
  void store(State& s, const Addr& a, const std::vector<TermId>& lanes, int bytes, bool aligned);
  // A general-register-sized value from memory (1, 2, 4 or 8 bytes).
  Value load_value(State& s, const Addr& a, int bytes);
  void store_value(State& s, const Addr& a, const Value& v, int bytes);
  // The stack's bytes: `size` bytes of `whole` put at off; and the `size`
  // bytes at off read back, a pointer only when they are one stored
  // pointer whole.
  void stack_put(State& s, std::int64_t off, const Value& whole, int size);
  Value stack_get(State& s, std::int64_t off, int size);
  // Everything below rsp, lost at a call (the return address and the
  // callee write there).
  void forget_below_rsp(State& s);

  // ---- the contract (contract.cpp) ----
  bool needs_alignment() const;
  // Checks one access of a slot (`aligned`: one that faults when the
  // address is not a multiple of 16) and notes a candidate's read.
  void check_slot(State& s, const Addr& a, int bytes, bool write, bool aligned);
  // The stack pointer, which must point into the stack.
  Value stack_pointer(const State& s);
  void check_stack(State& s, const Addr& a, int bytes, bool aligned);
  // The return: the stack and the callee-saved registers as they came, eax
  // 0, and every output element written.
  std::optional<Path> finish(State& s);
  // A candidate of the kernel's choice read on this path is the one written.
  void check_choice(const State& s);

  // ---- operands (exec.cpp) ----
  const ZydisDecodedOperand& op(int i) { return ops_[i]; }
  int bytes(int i) { return ops_[i].size / 8; }
  // An integer operand (register, memory or immediate) at its width.
  Value read_int(State& s, int i);
  void write_int(State& s, int i, const Value& v);
  // A vector operand as four lanes; memory reads `size` bytes, the rest 0.
  std::array<TermId, 4> read_xmm(State& s, int i, int size = 16);
  int xmm_index(int i);
  void write_xmm(State& s, int i, const std::array<TermId, 4>& v, int size = 16);

  // ---- flags and conditions ----
  // Whether a pointer is near enough its region that comparisons with
  // another pointer into it go as their offsets do.
  bool near(const Value& p) const;
  // Integer operands compared: pointers to the same base compare by offset.
  std::pair<TermId, TermId> comparable(const Value& a, const Value& b, int width);
  TermId cond(State& s, Cc c);
  // The truth of a condition on this path, splitting when data decides it.
  bool decide(State& s, TermId p) { return concrete(s, p) != 0; }

  // ---- arithmetic on general registers ----
  Value int_op(const IntOp& o, const Value& a, const Value& b, int width);

  // ---- the instructions ----
  // One instruction; the path's end when it returns from the entry.
  std::optional<Path> step(State& s);
  // How an instruction leaves the path: on to the next instruction, at the
  // rip it set, or at the path's end (`end`).
  enum class Flow { next, jumped, ended };
  struct Step {
    std::uint64_t next;  // the address after the instruction
    const FormRow* row;
    std::optional<Path> end;
  };
  // The members that run the rows, one for each Semantics (forms.h).
  using Member = Flow (Machine::*)(State&, Step&);
  static const Member kRun[];
  Flow nothing(State&, Step&);
  Flow mov(State& s, Step&);
  Flow extend(State& s, Step&);
  Flow cdqe(State& s, Step&);
  Flow lea(State& s, Step&);
  Flow alu(State& s, Step&);
  Flow inc_dec(State& s, Step&);
  Flow imul(State& s, Step&);
  Flow shift(State& s, Step&);
  Flow setcc(State& s, Step&);
  Flow cmovcc(State& s, Step&);
  Flow push(State& s, Step&);   // memory.cpp
  Flow pop(State& s, Step&);    // memory.cpp
  Flow leave(State& s, Step&);  // memory.cpp
  Flow jcc(State& s, Step& st);
  Flow jmp(State& s, Step& st);
  Flow call(State& s, Step& st);
  Flow ret(State& s, Step& st);
  Flow move(State& s, Step&);
  Flow movss(State& s, Step&);
  Flow two_lanes(State& s, Step&);
  Flow movd(State& s, Step&);
  Flow half(State& s, Step&);
  Flow compare(State& s, Step&);
  Flow compare_low(State& s, Step&);
  Flow xor_lanes(State& s, Step&);
  Flow cvtsi2ss(State& s, Step&);
  Flow cvttss2si(State& s, Step&);
  Flow comiss(State& s, Step&);
  Flow data_lanes(State& s, Step& st);
  Flow data_shuffle(State& s, Step& st);
  // The rows that are data: a lane-wise operation, a shuffle.
  void lanes(State& s, const LaneOp& l);
  void shuffle(State& s, const Shuffle& sh);

  // Lanewise over all four lanes: dst = f(dst, src).
  template <class F>
  void lanewise(State& s, F f) {
    const auto b = read_xmm(s, 1);
    const auto a = read_xmm(s, 0);
    std::array<TermId, 4> r;
    for (int j = 0; j < 4; ++j) r[j] = f(a[j], b[j]);
    write_xmm(s, 0, r);
  }
  // Lane 0 only, the others kept: dst0 = f(dst0, src0).
  template <class F>
  void low_lane(State& s, F f) {
    const auto b = read_xmm(s, 1, 4);
    auto a = read_xmm(s, 0);
    a[0] = f(a[0], b[0]);
    write_xmm(s, 0, a);
  }
  // The comparison cmpps/cmpss make for predicate imm (0..7).
  TermId predicate(std::uint64_t imm, TermId a, TermId b);
  // A lane of all ones where p holds, else 0.
  TermId mask(TermId p) { return t_.select(p, t_.f32(0xFFFFFFFF), t_.f32(0)); }
  // Operands 0 and 1 are the same register.
  bool same_registers() {
    return op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && op(1).type == ZYDIS_OPERAND_TYPE_REGISTER &&
           op(0).reg.value == op(1).reg.value;
  }

  // ---- calls (calls.cpp) ----
  static constexpr std::uint32_t kReturnMark = 0x7265u;  // a return address pushed by local_call
  // A direct call of a function of the library's own (not a stub that
  // jumps through the GOT): its code is followed like the rest, with the
  // return address on the stack.
  bool local_call(State& s, std::uint64_t next);
  // A call: only to the catalog's maths function, through a GOT slot bound
  // to it (call *slot(%rip)), or through a PLT stub that jumps through one.
  void maths_call(State& s, std::uint64_t next);

  // What the instruction being run has overwritten of the memory the
  // path holds, so that a split can put it back (the registers, flags and
  // the rest of the small state are copied whole before each instruction).
  struct Undo {
    std::vector<std::pair<std::int64_t, std::optional<StackByte>>> stack;  // offset, byte before
    std::vector<std::tuple<std::uint32_t, std::uint32_t, TermId>> cells;   // slot, element, cell before
    void clear() {
      stack.clear();
      cells.clear();
    }
  };
  void set_cell(State& s, std::uint32_t slot, std::uint32_t e, TermId v) {
    undo_.cells.emplace_back(slot, e, s.cells[slot][e]);
    s.cells[slot][e] = v;
  }
  void rollback(State& s);

  friend class NativeCheck;  // the test that holds each form against the processor

  const Image& img_;
  const catalog::Kernel& k_;
  Terms& t_;
  Limits lim_;
  ZydisDecoder dec_;
  ZydisFormatter fmt_;
  ZydisDecodedInstruction ins_;
  const FormRow* row_ = nullptr;  // the row of the instruction being run
  ZydisDecodedOperand ops_[ZYDIS_MAX_OPERAND_COUNT];
  Value callee_[16];
  std::unordered_map<std::uint64_t, const FormRow*> forms_;  // by address, or null when not in the table
  std::size_t steps_ = 0, paths_ = 0;
  Undo undo_;
};

}  // namespace kp::prover::symbolic
