// Calls: the library's own functions, followed; the catalog's maths
// function, through its GOT slot.
#include "forms.h"
#include "machine.h"

namespace kp::prover::symbolic {

// A direct call of a function of the library's own (not a stub that
// jumps through the GOT): its code is followed like the rest, with the
// return address on the stack.
bool Machine::local_call(State& s, std::uint64_t next) {
  const auto& o = op(0);
  if (o.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) return false;
  const std::uint64_t target = next + o.imm.value.u;
  const Segment* seg = img_.segment(target, 1);
  if (seg == nullptr || !seg->exec || !img_.allows(target, 1, Access::exec) ||
      img_.bytes(target, 1) == nullptr)
    throw Refuse{"calls outside the library's code"};
  ZydisDecodedInstruction first;
  ZydisDecodedOperand fops[ZYDIS_MAX_OPERAND_COUNT];
  if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, img_.bytes(target, 1),
                                          static_cast<std::size_t>(seg->vaddr + seg->filesz - target), &first,
                                          fops)) &&
      first.mnemonic == ZYDIS_MNEMONIC_JMP && fops[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
    // A PLT stub, judged as one by maths_call (only jmp *slot(%rip) is).
    return false;
  }
  Value sp = stack_pointer(s);
  sp.off -= 8;
  check_stack(s, {Base::stack, 0, sp.off}, 8, false);
  stack_put(s, sp.off, Value{Base::image, kReturnMark, static_cast<std::int64_t>(next)}, 8);
  s.gpr[RSP] = sp;
  s.rip = target;
  return true;
}

// A call: only to the catalog's maths function, through a GOT slot bound
// to it (call *slot(%rip)), or through a PLT stub that jumps through one.
void Machine::maths_call(State& s, std::uint64_t next) {
  std::uint64_t slot = 0;
  const auto& o = op(0);
  if (o.type == ZYDIS_OPERAND_TYPE_MEMORY && o.mem.base == ZYDIS_REGISTER_RIP &&
      o.mem.index == ZYDIS_REGISTER_NONE) {
    slot = next + static_cast<std::uint64_t>(o.mem.disp.value);
  } else if (o.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    // A stub: its first instruction must be jmp *slot(%rip).
    const std::uint64_t target = next + o.imm.value.u;
    const Segment* seg = img_.segment(target, 1);
    if (seg == nullptr || !seg->exec || !img_.allows(target, 1, Access::exec) ||
        img_.bytes(target, 1) == nullptr)
      throw Refuse{"calls outside the library's code"};
    ZydisDecodedInstruction stub;
    ZydisDecodedOperand sops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, img_.bytes(target, 1),
                                             static_cast<std::size_t>(seg->vaddr + seg->filesz - target),
                                             &stub, sops)) ||
        instruction_form(stub, sops) != "jmp m64" || sops[0].mem.base != ZYDIS_REGISTER_RIP ||
        sops[0].mem.index != ZYDIS_REGISTER_NONE) {
      throw Refuse{"calls a stub that does not jump through a GOT slot"};
    }
    slot = target + stub.length + static_cast<std::uint64_t>(sops[0].mem.disp.value);
  } else {
    throw Refuse{"an indirect call through a register"};
  }
  auto it = img_.got.find(slot);
  if (it == img_.got.end())
    throw Refuse{"calls through " + hex(slot) + ", which no relocation binds to a function"};
  if (k_.import == nullptr || it->second != k_.import->symbol) {
    throw Refuse{"calls " + it->second + ", which this kernel may not call"};
  }
  auto version = img_.got_version.find(slot);
  if (version == img_.got_version.end() || version->second != k_.import->version) {
    throw Refuse{"calls " + it->second + " at version " +
                 (version == img_.got_version.end() ? std::string("(none)") : version->second) +
                 " where the catalog names " + std::string(k_.import->version)};
  }
  const std::uint64_t fn = call_index(it->second.c_str());
  if (fn == ~0ull) throw Refuse{"calls " + it->second + ", a function the prover does not know"};
  // The ABI: rsp is 16-byte aligned at the call (entry rsp is 8 past).
  if (((stack_pointer(s).off + 8) % 16 + 16) % 16 != 0) throw Refuse{"calls with the stack misaligned"};
  const TermId a = s.xmm[0][0];
  const TermId b = call_arity(fn) == 2 ? s.xmm[1][0] : 0;
  const TermId result = t_.call(fn, a, b);
  forget_below_rsp(s);
  // Caller-saved state is gone after the call.
  // rax rcx rdx rsi rdi r8-r11
  for (int r : {0, 1, 2, 6, 7, 8, 9, 10, 11}) s.gpr[r] = data(t_.opaque(64));
  for (auto& x : s.xmm) {
    for (auto& lane : x) lane = t_.opaque(32);
  }
  s.xmm[0][0] = result;
  s.flags = Flags{};
  ++s.calls;
}

}  // namespace kp::prover::symbolic
