// Memory as the executor models it: addresses, and loads and stores of
// the slots, the stack and the library's read-only data.
#include "machine.h"

namespace kp::prover::symbolic {

// Turns an instruction's memory operand into a region and an offset, then reads or writes that
// region by its own rules. Slots keep a term for each element, the stack keeps a record for each
// byte, and image reads become constants. Whole-register accesses go through load_value and
// store_value, which handle pointers themselves and pass most plain data to the lane-based load
// and store; push, pop and leave are built on them. Whatever the model cannot express throws
// Refuse. Stack changes are logged in undo_ before the old bytes are lost, and new code that
// changes s.stack must do the same.
Machine::Addr Machine::address(State& s, const ZydisDecodedOperand& op, std::uint64_t rip) {
  const auto& m = op.mem;
  if (m.segment != ZYDIS_REGISTER_NONE && m.segment != ZYDIS_REGISTER_DS && m.segment != ZYDIS_REGISTER_SS &&
      m.segment != ZYDIS_REGISTER_ES && m.segment != ZYDIS_REGISTER_CS) {
    throw Refuse{"segment-relative address (thread-local or other hidden state)"};
  }
  const std::int64_t disp = m.disp.has_displacement ? m.disp.value : 0;
  if (m.base == ZYDIS_REGISTER_RIP) {
    // The displacement counts from the end of the instruction: at rip 0x1000, with length 7 and
    // displacement 0x20, the address is 0x1027.
    return {Base::image, 0, static_cast<std::int64_t>(rip + ins_.length) + disp};
  }
  // Unsigned arithmetic wraps modulo 2^64, so a negative displacement or index still adds up
  // correctly: -8 is held as 2^64 - 8 and moves the sum back by 8.
  Value sum = num(static_cast<std::uint64_t>(disp));
  auto add_in = [&](Value v, std::uint64_t scale) {
    if (v.base != Base::none) {
      // At most one part may be a pointer, and it must be unscaled. The numbers gathered so far
      // then become its movement: displacement 16 and a base at offset 4 of a slot give offset 20
      // of that slot.
      if (scale != 1 || sum.base != Base::none) throw Refuse{"an address adds two pointers or scales one"};
      const std::uint64_t k = concrete(s, sum.t);
      sum = moved(v, k);
      return;
    }
    const std::uint64_t k = concrete(s, v.t) * scale;
    if (sum.base != Base::none) {
      sum = moved(sum, k);
    } else {
      sum = num(concrete(s, sum.t) + k);
    }
  };
  if (m.base != ZYDIS_REGISTER_NONE) add_in(get(s, reg(m.base)), 1);
  if (m.index != ZYDIS_REGISTER_NONE) add_in(get(s, reg(m.index)), m.scale);
  // No part was a pointer, so nothing says which region is meant.
  if (sum.base == Base::none) throw Refuse{"an absolute address " + hex(concrete(s, sum.t))};
  return {sum.base, sum.slot, sum.off};
}

// `bytes` bytes at a as 32-bit lanes (bytes a multiple of 4), or one
// value of 1, 2 or 8 bytes in lanes[0].
std::vector<TermId> Machine::load(State& s, const Addr& a, int bytes, bool aligned) {
  std::vector<TermId> out;
  switch (a.base) {
    case Base::args: throw Refuse{"reads the argument array other than as a slot pointer"};
    case Base::slot: {
      check_slot(s, a, bytes, false, aligned);
      const catalog::Slot& sl = k_.slot(a.slot);
      const int es = static_cast<int>(sl.element_size());
      // Offsets become element numbers: a 16-byte read at offset 8 of a slot with 4-byte elements
      // gives elements 2 to 5.
      for (int i = 0; i < bytes / es; ++i) {
        const auto e = static_cast<std::uint32_t>(a.off / es + i);
        // Term id 0 marks a cell that has no term yet. Filling it here makes a second read return
        // the same term, which matters for an opaque value.
        if (s.cells[a.slot][e] == 0) {
          // Never written on this path: an input's own value, or for an
          // output whatever the host left there.
          set_cell(s, a.slot, e, sl.role == Role::output ? t_.opaque(es * 8) : t_.input(a.slot, e, es * 8));
        }
        out.push_back(s.cells[a.slot][e]);
      }
      return out;
    }
    case Base::stack: {
      check_stack(s, a, bytes, aligned);
      if (bytes < 4) {
        out.push_back(stack_get(s, a.off, bytes).t);
        return out;
      }
      // Each lane is a separate 4-byte read, so a pointer saved on the stack cannot come back this
      // way; load_value reads its 8 bytes in one piece.
      for (int i = 0; i < bytes / 4; ++i) {
        const Value v = stack_get(s, a.off + 4 * i, 4);
        if (v.base != Base::none) throw Refuse{"reads part of a pointer stored on the stack"};
        out.push_back(v.t);
      }
      return out;
    }
    case Base::image: {
      const std::uint64_t addr = static_cast<std::uint64_t>(a.off);
      const Segment* seg = img_.segment(addr, static_cast<std::uint64_t>(bytes));
      if (seg == nullptr) throw Refuse{"reads " + hex(addr) + ", outside the library's file bytes"};
      if (!img_.allows(addr, static_cast<std::uint64_t>(bytes), Access::read)) {
        throw Refuse{"reads " + hex(addr) + ", on a page the loader maps without read permission (a fault)"};
      }
      // The file's bytes say nothing sure about data that can change at run time. Both ends are
      // tested because a read may straddle two pages, of which just one is writable.
      if (img_.allows(addr, 1, Access::write) || img_.allows(addr + bytes - 1, 1, Access::write))
        throw Refuse{"reads writable data at " + hex(addr)};
      if (aligned && bytes == 16 && addr % 16 != 0) throw Refuse{"aligned 16-byte read of misaligned data"};
      const std::uint8_t* p = img_.bytes(addr, static_cast<std::uint64_t>(bytes));
      if (p == nullptr)
        throw Refuse{"reads " + hex(addr) + ", a GOT slot, which holds what the loader writes there"};
      if (bytes < 4) {
        // Starting from zero leaves the bytes above the copied ones clear, so a single byte 0x80
        // becomes the 8-bit constant 0x80.
        std::uint64_t v = 0;
        std::memcpy(&v, p, static_cast<std::size_t>(bytes));
        out.push_back(t_.constant(v, bytes * 8));
        return out;
      }
      for (int i = 0; i < bytes / 4; ++i) {
        std::uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        out.push_back(t_.f32(v));
      }
      return out;
    }
    case Base::none: break;
  }
  throw Refuse{"unknown address"};
}

void Machine::store(State& s, const Addr& a, const std::vector<TermId>& lanes, int bytes, bool aligned) {
  switch (a.base) {
    case Base::args: throw Refuse{"contract: writes the argument array"};
    // Both cases refuse; the permission decides just which reason is given.
    case Base::image:
      if (!img_.allows(static_cast<std::uint64_t>(a.off), static_cast<std::uint64_t>(bytes), Access::write))
        throw Refuse{"writes the library's own data at " + hex(static_cast<std::uint64_t>(a.off)) +
                     ", on a page the loader maps without write permission (a fault)"};
      throw Refuse{"writes the library's own data"};
    case Base::slot: {
      check_slot(s, a, bytes, true, aligned);
      const int es = static_cast<int>(k_.slot(a.slot).element_size());
      const int n = bytes / es;
      for (int i = 0; i < n; ++i) {
        TermId v = lanes[static_cast<std::size_t>(i * es / 4)];
        if (es == 1) v = t_.trunc(lanes[0], 8);
        set_cell(s, a.slot, static_cast<std::uint32_t>(a.off / es + i), v);
      }
      return;
    }
    case Base::stack: {
      check_stack(s, a, bytes, aligned);
      if (bytes < 4) {
        // Cut to the stored width first, since stack_put refuses data of another width.
        stack_put(s, a.off, data(t_.resize(lanes[0], bytes * 8)), bytes);
        return;
      }
      for (int i = 0; i < bytes / 4; ++i)
        stack_put(s, a.off + 4 * i, data(lanes[static_cast<std::size_t>(i)]), 4);
      return;
    }
    case Base::none: break;
  }
  throw Refuse{"unknown address"};
}

// A general-register-sized value from memory (1, 2, 4 or 8 bytes).
Value Machine::load_value(State& s, const Addr& a, int bytes) {
  if (a.base == Base::args) {
    if (bytes != 8 || a.off % 8 != 0) throw Refuse{"contract: reads part of a slot pointer"};
    // The array holds 8-byte pointers, so offset 16 is slot 2. Slots 1 to arity() may be read, and
    // the result is a pointer to the slot's start, with no term behind it.
    const std::int64_t k = a.off / 8;
    if (k == 0) throw Refuse{"contract: reads slot 0, the host's context slot"};
    if (k < 0 || static_cast<std::size_t>(k) > k_.arity()) {
      throw Refuse{"contract: reads slot " + std::to_string(k) + " of an argument array of " +
                   std::to_string(k_.arity()) + " slots"};
    }
    return Value{Base::slot, static_cast<std::uint32_t>(k), 0};
  }
  // The stack is read here and not through load, which would split 8 bytes into lanes and refuse a
  // saved pointer.
  if (a.base == Base::stack) {
    check_stack(s, a, bytes, false);
    const Value v = stack_get(s, a.off, bytes);
    return v.base != Base::none ? v : data(t_.zext(v.t, 64));
  }
  // load returns one lane per element, so lanes[0] would hold just the first of the bytes asked
  // for.
  if (a.base == Base::slot && k_.slot(a.slot).element_size() == 1 && bytes != 1) {
    throw Refuse{"reads several bool elements at once"};
  }
  const std::vector<TermId> lanes = load(s, a, bytes, false);
  if (bytes <= 4) return data(t_.zext(lanes[0], 64));
  // Little-endian: the second lane is the high half, so lanes 1 and 2 make 0x200000001.
  return data(t_.bor(t_.zext(lanes[0], 64), t_.shl(t_.zext(lanes[1], 64), 32)));
}

void Machine::store_value(State& s, const Addr& a, const Value& v, int bytes) {
  if (a.base == Base::stack) {
    check_stack(s, a, bytes, false);
    if (v.base != Base::none && bytes != 8)
      throw Refuse{"a pointer is cut to " + std::to_string(bytes * 8) + " bits"};
    stack_put(s, a.off, v.base != Base::none ? v : data(t_.resize(v.t, bytes * 8)), bytes);
    return;
  }
  // Slot cells hold plain terms and have no place for a pointer's region and offset.
  if (v.base != Base::none) throw Refuse{"stores a pointer outside the stack"};
  if (bytes == 8) {
    store(s, a, {t_.trunc(v.t, 32), t_.trunc(t_.shr(v.t, 32), 32)}, 8, false);
  } else if (bytes == 4) {
    store(s, a, {t_.trunc(v.t, 32)}, 4, false);
  } else if (bytes == 1 && a.base == Base::slot && k_.slot(a.slot).element_size() == 1) {
    store(s, a, {t_.trunc(v.t, 8)}, 1, false);
  } else {
    throw Refuse{"a " + std::to_string(bytes) + "-byte store"};
  }
}

void Machine::stack_put(State& s, std::int64_t off, const Value& whole, int size) {
  // Data is kept at exactly the stored width, so two stores of one value
  // at different sizes never look like one.
  if (whole.base == Base::none && t_[whole.t].width != size * 8)
    throw Refuse{"a stored value of another width"};
  for (int i = 0; i < size; ++i) {
    auto [it, fresh] = s.stack.try_emplace(off + i);
    // Logged before the overwrite below; an empty entry records that the byte did not exist.
    undo_.stack.emplace_back(off + i, fresh ? std::nullopt : std::optional<StackByte>(it->second));
    it->second = {whole, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(i)};
  }
}

Value Machine::stack_get(State& s, std::int64_t off, int size) {
  // This also keeps the index within the array of eight below.
  if (size < 1 || size > 8) throw Refuse{"a stack read of " + std::to_string(size) + " bytes at once"};
  const StackByte* bytes[8] = {};
  for (int i = 0; i < size; ++i) {
    auto it = s.stack.find(off + i);
    if (it == s.stack.end()) {
      // A byte never written, or lost at a call: whatever was there, an
      // unknown value (clang -O0 reads such bytes, then drops them). It is
      // kept, so that reading it again gives the same value.
      stack_put(s, off + i, data(t_.opaque(8)), 1);
      it = s.stack.find(off + i);
    }
    bytes[i] = &it->second;
  }
  // One stored value read back whole.
  bool whole = bytes[0]->index == 0 && bytes[0]->size == size;
  // Indexes must run 0, 1, 2 and so on, so two adjacent stores of the same value are not taken for
  // one.
  for (int i = 1; whole && i < size; ++i) whole = bytes[i]->whole == bytes[0]->whole && bytes[i]->index == i;
  if (whole) return bytes[0]->whole;
  // Else put together from the pieces of the stored values it spans.
  TermId r = 0;
  // Two 4-byte stores A and B read as 8 bytes take two rounds: A fills bits 0 to 31, then B is
  // shifted left by 32 and joined by or.
  for (int i = 0; i < size;) {
    const StackByte& b = *bytes[i];
    if (b.whole.base != Base::none) throw Refuse{"reads part of a pointer stored on the stack"};
    int n = 1;
    while (i + n < size && bytes[i + n]->whole == b.whole && bytes[i + n]->index == b.index + n) ++n;
    TermId piece = b.whole.t;
    // Brings the first wanted byte down to bit 0: reading the upper half of an 8-byte value starts
    // at index 4 and shifts right by 32.
    if (b.index != 0) piece = t_.shr(piece, 8u * b.index);
    piece = t_.zext(t_.trunc(piece, 8 * n), 8 * size);
    if (i != 0) piece = t_.shl(piece, 8u * static_cast<unsigned>(i));
    r = r == 0 ? piece : t_.bor(r, piece);
    i += n;
  }
  return data(r);
}

void Machine::forget_below_rsp(State& s) {
  // The byte at rsp itself is kept. A dropped byte that is read later gets a new unknown value
  // from stack_get.
  const auto end = s.stack.lower_bound(stack_pointer(s).off);
  for (auto it = s.stack.begin(); it != end; ++it) undo_.stack.emplace_back(it->first, it->second);
  s.stack.erase(s.stack.begin(), end);
}

Machine::Flow Machine::push(State& s, Step&) {
  // An immediate is pushed sign-extended to 8 bytes, as the stack's
  // width is 8 in 64-bit mode; the forms allow no 16-bit push.
  const bool imm = op(0).type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
  // Read before rsp moves, so pushing rsp stores its old value.
  const Value v = imm ? num(op(0).imm.value.u) : read_int(s, 0);
  if (!imm && op(0).size != 64) throw Refuse{"a push of other than 8 bytes"};
  Value sp = stack_pointer(s);
  sp.off -= 8;
  store_value(s, {Base::stack, 0, sp.off}, v, 8);
  s.gpr[RSP] = sp;
  return Flow::next;
}

Machine::Flow Machine::pop(State& s, Step&) {
  Value sp = stack_pointer(s);
  const Value v = load_value(s, {Base::stack, 0, sp.off}, 8);
  sp.off += 8;
  // rsp moves before the destination is written, so popping into rsp leaves the loaded value
  // there.
  s.gpr[RSP] = sp;
  write_int(s, 0, v);
  return Flow::next;
}

Machine::Flow Machine::leave(State& s, Step&) {
  // mov %rbp, %rsp; pop %rbp
  s.gpr[RSP] = s.gpr[RBP];
  Value sp = stack_pointer(s);
  const Value v = load_value(s, {Base::stack, 0, sp.off}, 8);
  sp.off += 8;
  s.gpr[RSP] = sp;
  s.gpr[RBP] = v;
  return Flow::next;
}

}  // namespace kp::prover::symbolic
