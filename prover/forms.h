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

#include <string>
#include <string_view>
#include <vector>

namespace kp::prover {

std::string instruction_form(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand* ops);

// The executor's families: which member runs a form.
enum class Family : std::uint8_t { no_op, integer, stack, control, vector_move, vector_arith };

struct FormRow {
  std::string form;
  Family family;
  // What a native test must set up around the instruction: flags for the
  // ones that read them, a branch target for the ones that jump.
  bool reads_flags = false;
};

// Every form the executor runs, grouped by family.
const std::vector<FormRow>& form_table();
// The row of a form, or null.
const FormRow* find_form(std::string_view form);

}  // namespace kp::prover
