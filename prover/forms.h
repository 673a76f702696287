// Instruction forms: an instruction's whole encoding as the executor
// accepts it, written as one line of text, and the table of the forms the
// executor models. A form names every legacy prefix the bytes carry (other
// than the ones that select the opcode), REX.W, the mnemonic, and each
// operand's kind and size:
//
//   rex.w add r64, i8      66 mov m16, r16      67 lea r32, m      jz rel32
//
// Operands: r8 r16 r32 r64 (general registers), r8h (ah, bh, ch, dh), xmm,
// m8 .. m128 (memory, by the size accessed; lea's operand is plain m),
// i8 i16 i32 i64 (immediates, by their encoded size), rel8 rel32 (branch
// displacements, by their encoded size). Prefixes: 66 67 rep repne lock
// cs ss ds es fs gs. A second prefix of one kind is named twice, so it is
// a form of its own.
//
// Only forms in the table are run; every other is refused with its form
// named, so no encoding is taken for one it merely resembles (the string
// move A5 and SSE2's movsd share a mnemonic, not a form), and none whose
// meaning differs between processor vendors is taken at all (a 0x66 on a
// near branch changes its displacement on one vendor's processors and is
// ignored on the other's; the table lists no near branch with 0x66).
#pragma once

#include <Zydis/Zydis.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "term.h"

namespace kp::prover {

std::string instruction_form(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand* ops);

// What runs a row: each names one member of the executor (the order of
// Machine::kRun), which carries out that row's instruction; `lanes` and
// `shuffle` run the rows whose semantics are data (below).
enum class Semantics : std::uint8_t {
  nothing,
  mov,
  extend,
  cdqe,
  lea,
  alu,
  inc_dec,
  imul,
  shift,
  setcc,
  cmovcc,
  push,
  pop,
  leave,
  jcc,
  jmp,
  call,
  ret,
  move,
  movss,
  two_lanes,
  movd,
  half,
  compare,
  compare_low,
  xor_lanes,
  cvtsi2ss,
  cvttss2si,
  comiss,
  lanes,
  shuffle,
  count
};

// A lane-wise operation as data: destination lane j = op(dst[j], src[j])
// for the first `lanes` lanes (4 for packed, 1 for scalar: the others
// kept), or op(src[j]) when unary. `bits` is the source operand's size
// when it is memory.
struct LaneOp {
  int lanes;
  TermId (Terms::*op)(TermId, TermId);
  TermId (Terms::*unary)(TermId) = nullptr;
};
// A shuffle as data: destination lane j is lane pick[j] & 3 of the
// destination (pick < 4) or of the source (pick >= 4); with `imm`, the
// picks are the immediate's 2-bit fields instead, lanes 0 and 1 from
// `imm_low`'s operand and 2 and 3 from the source (shufps, pshufd).
struct Shuffle {
  std::array<int, 4> pick;
  bool imm = false;
  bool imm_low_from_source = false;
};

// An integer operation as data (alu, inc and dec, imul): the term
// operation at the row's width; what it does with pointers (add: one
// pointer moved by a constant; sub: moved back by a constant, or the
// distance of two into one region; compare: only that distance; refused:
// none); the flags it leaves (as for the sum, the difference, or a logic
// result with CF = OF = 0); whether it writes its destination (cmp and
// test do not); and whether the register with itself is 0 (xor).
struct IntOp {
  enum class Pointer : std::uint8_t { refused, add, sub, compare };
  enum class Sets : std::uint8_t { logic, add, sub };
  TermId (Terms::*op)(TermId, TermId);
  Pointer pointer = Pointer::refused;
  Sets flags = Sets::logic;
  bool writes = true;
  bool self_zero = false;
};

// Condition codes of jcc, setcc and cmovcc, in the order of the
// condition field of their encodings.
enum class Cc : std::uint8_t { o, no, b, ae, e, ne, be, a, s, ns, p, np, l, ge, le, g };

enum class Extension : std::uint8_t { zero, sign };

struct FormRow {
  std::string form;
  Semantics run;
  // What a native test must set up around the instruction: flags for the
  // ones that read them, a branch target for the ones that jump.
  bool reads_flags = false;
  // What the member reads from its row, by the semantics it names:
  const LaneOp* lanes = nullptr;                       // lanes
  const Shuffle* shuffle = nullptr;                    // shuffle
  const IntOp* int_op = nullptr;                       // alu, inc_dec, imul
  TermId (Terms::*shift)(TermId, unsigned) = nullptr;  // shift
  Cc cc = Cc::o;                                       // jcc, setcc, cmovcc
  Extension extension = Extension::zero;               // extend
  // half: the upper two lanes (movhps, movhpd), not the lower.
  bool high = false;
  // two_lanes from a register to a register: lanes 2 and 3 zeroed (movq)
  // rather than kept (movsd).
  bool zero_upper = false;
  // A 16-byte access that may be at any address (movups, movupd, movdqu);
  // every other one faults unless aligned.
  bool unaligned = false;
};

// Every form the executor runs, each with what runs it.
const std::vector<FormRow>& form_table();
// The row of a form, or null.
const FormRow* find_form(std::string_view form);

}  // namespace kp::prover
