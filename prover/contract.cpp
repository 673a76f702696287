// The calling contract at each access and at the return.
#include "machine.h"

namespace kp::prover::symbolic {

bool Machine::needs_alignment() const { return row_ == nullptr || !row_->unaligned; }

// Checks one access of a slot against the catalog: within its elements,
// whole elements, inputs only read, and a slot marked aligned touched only
// by aligned 16-byte accesses at multiples of 16 (so that a misaligned
// buffer faults, as the four-lane form demands), an unaligned one by none.
void Machine::check_slot(State& s, const Addr& a, int bytes, bool write, bool aligned) {
  const catalog::Slot& sl = k_.slot(a.slot);
  const std::int64_t es = static_cast<std::int64_t>(sl.element_size());
  const std::int64_t size = static_cast<std::int64_t>(sl.bytes());
  const std::string what = std::string(write ? "writes" : "reads") + " bytes " + std::to_string(a.off) +
                           ".." + std::to_string(a.off + bytes - 1) + " of " + slot_name(a.slot);
  if (a.off < 0 || a.off + bytes > size) {
    throw Refuse{"contract: " + what + ", outside its " + std::to_string(sl.count) + " elements"};
  }
  if (a.off % es != 0 || bytes % es != 0) throw Refuse{"contract: " + what + ", splitting an element"};
  if (write && sl.role == Role::input) throw Refuse{"contract: " + what + ", an input"};
  if (aligned && bytes == 16) {
    if (!sl.aligned)
      throw Refuse{"contract: " + what +
                   " with an aligned 16-byte access; the host need not align that slot"};
    if (a.off % 16 != 0)
      throw Refuse{"contract: " + what + " with an aligned 16-byte access at a misaligned offset"};
  } else if (sl.aligned) {
    throw Refuse{"contract: " + what + " with " +
                 (bytes == 16 ? std::string("an unaligned 16-byte access")
                              : (bytes == 8 ? "an " : "a ") + std::to_string(bytes) + "-byte access") +
                 "; a slot marked aligned is read and written with aligned 16-byte accesses only"};
  }
  if (!write && k_.candidate(a.slot)) s.candidates_read.try_emplace(a.slot, s.rip);
}

// The choice (catalog::Choice): a candidate read on a path must be the very
// value the path writes to the choice's output. The path's conditions rest
// only on what it read, so they leave the other candidate free; were the
// definition to choose that one anywhere on the path, changing it would
// tell the path's output from the definition's. So a path proven equal to
// the definition that writes the candidate it read chose that candidate.
void Machine::check_choice(const State& s) {
  if (s.candidates_read.empty()) return;
  const std::size_t out = k_.find_slot(k_.choice.output);
  TermId written = s.cells[out][0];
  if (written != 0 && !s.assumed.empty()) written = t_.assume(written, s.assumed);
  for (const auto& [slot, at] : s.candidates_read) {
    const catalog::Slot& c = k_.slot(slot);
    if (written == t_.input(slot, 0, static_cast<int>(c.element_size() * 8))) continue;
    throw Refuse{"contract: reads " + slot_name(slot) + " at " + hex(at) +
                 " on a path where it does not write it to " + std::string(k_.choice.output) +
                 "; a candidate is read only when chosen"};
  }
}

// The stack pointer, which must point into the stack.
Value Machine::stack_pointer(const State& s) {
  if (s.gpr[RSP].base != Base::stack) throw Refuse{"the stack pointer no longer points into the stack"};
  return s.gpr[RSP];
}

void Machine::check_stack(State& s, const Addr& a, int bytes, bool aligned) {
  stack_pointer(s);
  if (a.off + bytes > 0) throw Refuse{"contract: touches the caller's stack or the return address"};
  const std::int64_t rsp = s.gpr[RSP].off;
  if (a.off < rsp - 128) throw Refuse{"reads or writes below the red zone"};
  if (aligned && bytes == 16 && ((a.off + 8) % 16 + 16) % 16 != 0) {
    throw Refuse{"aligned 16-byte stack access at a misaligned address"};
  }
}

// The return: the stack and the callee-saved registers as they came, eax
// 0, and every output element written.
std::optional<Machine::Path> Machine::finish(State& s) {
  if (!(s.gpr[RSP] == Value{Base::stack})) throw Refuse{"returns with the stack pointer moved"};
  for (int r : kCalleeSaved) {
    if (!(s.gpr[r] == callee_[r])) throw Refuse{"returns without restoring a callee-saved register"};
  }
  const TermId eax = t_.trunc(s.gpr[RAX].t, 32);
  if (s.gpr[RAX].base != Base::none || !t_.is_const(eax) || t_.value(eax) != 0) {
    throw Refuse{"returns a status that is not 0"};
  }
  check_choice(s);
  Path p;
  p.done = true;
  p.calls = s.calls;
  for (std::uint32_t k = 1; k <= k_.arity(); ++k) {
    const catalog::Slot& sl = k_.slot(k);
    if (!sl.written()) continue;
    for (std::uint32_t i = 0; i < sl.count; ++i) {
      TermId v = s.cells[k][i];
      if (v == 0) {
        if (sl.role == Role::output) {
          throw Refuse{"contract: returns without writing " + std::string(sl.name) + "[" + std::to_string(i) +
                       "]"};
        }
        v = t_.input(k, i, static_cast<int>(sl.element_size() * 8));
      }
      p.outputs[{k, i}] = v;
    }
  }
  return p;
}

}  // namespace kp::prover::symbolic
