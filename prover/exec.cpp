/*
 * Follows a library's machine code one instruction at a time over symbolic terms in place of
 * numbers, and gives a term for each output element. Control goes from execute through run to
 * path, which fetches, then transacts, each instruction; step finds the row of its form and calls
 * the member that kRun holds for it. The members share the instruction last decoded (ins_, ops_,
 * row_), so fetch has to come before step. Where a branch depends on the data, concrete throws
 * Split, transact undoes the instruction, and path runs it again on two copies of the state, whose
 * outputs merge joins. What the model does not cover throws Refuse, which path turns into a stop
 * with its reason.
 */
#include "forms.h"
#include "machine.h"

namespace kp::prover {
namespace symbolic {

// What the caller left in registers is opaque: a run that needs its value is refused. Only rdi,
// the argument array, and rsp are known. Stack offset 0 is rsp at the entry, where the return
// address lies, so the kernel's own stack bytes have negative offsets.
State Machine::start() {
  State s;
  s.rip = img_.entry;
  for (int r = 0; r < 16; ++r) s.gpr[r] = data(t_.opaque(64));
  s.gpr[RDI] = Value{Base::args};
  s.gpr[RSP] = Value{Base::stack};
  for (auto& x : s.xmm) {
    for (auto& lane : x) lane = t_.opaque(32);
  }
  // Slots count from 1, so index 0 stays empty. A cell of 0 means "not written yet"; finish
  // refuses an output that still holds it.
  s.cells.resize(k_.arity() + 1);
  for (std::size_t k = 1; k <= k_.arity(); ++k) s.cells[k].assign(k_.slot(k).count, 0);
  // Kept aside so that finish can compare the callee-saved registers with their entry values.
  for (int r : kCalleeSaved) callee_[r] = s.gpr[r];
  return s;
}

// Runs one instruction with none of path's bounds or splitting: a Split or a Refuse goes on to the
// caller. True means that the instruction was the final return.
bool Machine::single(State& s) {
  fetch(s.rip);
  return transact(s).has_value();
}

// The instruction at rip, decoded from the file's bytes of pages the
// loader maps executable: a fetch from any other is a fault.
void Machine::fetch(std::uint64_t rip) {
  const Segment* seg = img_.segment(rip, 1);
  const std::uint8_t* code = img_.bytes(rip, 1);
  // Checked before seg is used on the next line, and before any byte is decoded.
  if (seg == nullptr || code == nullptr || !seg->exec) throw Refuse{"jumps outside the library's code"};
  // The decoder sees only bytes the file holds for the segment, so an instruction cut off at the
  // end fails to decode. With vaddr 0x1000, filesz 0x200 and rip 0x11FE, it gets 2 bytes.
  const std::size_t avail = static_cast<std::size_t>(seg->vaddr + seg->filesz - rip);
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, code, avail, &ins_, ops_)))
    throw Refuse{"undecodable bytes"};
  // The length is known only after decoding. The whole instruction is checked, since it may run
  // from an executable page into one that is not.
  if (!img_.allows(rip, ins_.length, Access::exec)) {
    throw Refuse{"fetches code at " + hex(rip) + " from a page the loader maps without execute permission"};
  }
}

// Runs one instruction so that a Split leaves no trace of it: registers, flags, the call count and
// the candidates read are copied beforehand, while writes to cells and stack are undone from
// undo_. A Refuse is not undone, as path stops there.
std::optional<Machine::Path> Machine::transact(State& s) {
  const std::uint64_t rip = s.rip;
  Value gpr[16];
  std::copy(std::begin(s.gpr), std::end(s.gpr), gpr);
  TermId xmm[16][4];
  std::memcpy(xmm, s.xmm, sizeof xmm);
  const Flags flags = s.flags;
  const std::size_t calls = s.calls;
  const auto candidates = s.candidates_read;  // at most a slot or two
  // Entries left by the last instruction would otherwise be rolled back with this one's.
  undo_.clear();
  try {
    return step(s);
  } catch (const Split&) {
    s.rip = rip;
    std::copy(std::begin(gpr), std::end(gpr), s.gpr);
    std::memcpy(s.xmm, xmm, sizeof xmm);
    s.flags = flags;
    s.calls = calls;
    s.candidates_read = candidates;
    rollback(s);
    throw;
  }
}

// Undoes the logged writes newest first, so that a place written twice ends at its oldest value. A
// cell that went 0, 5, 7 has 0 and then 5 logged: going backwards sets 5, then 0.
void Machine::rollback(State& s) {
  for (auto it = undo_.cells.rbegin(); it != undo_.cells.rend(); ++it) {
    const auto& [slot, e, before] = *it;
    s.cells[slot][e] = before;
  }
  for (auto it = undo_.stack.rbegin(); it != undo_.stack.rend(); ++it) {
    // No earlier value means the entry did not exist. It is erased rather than set, so that it
    // counts as never written again.
    if (it->second) {
      s.stack[it->first] = *it->second;
    } else {
      s.stack.erase(it->first);
    }
  }
  undo_.clear();
}

Run Machine::run() {
  Run out;
  Path p = path(start());
  // Both are totals over all paths, and are reported for a run that stopped early too.
  out.instructions = steps_;
  out.paths = paths_;
  if (!p.done) {
    out.stop = p.stop;
    return out;
  }
  out.complete = true;
  out.outputs = std::move(p.outputs);
  out.calls = p.calls;
  return out;
}

// Runs one path to its return; splits where the run depends on data.
Machine::Path Machine::path(State s) {
  // Counts the stretch before a split as well as both its sides: a run that splits once ends at 3.
  ++paths_;
  for (;;) {
    // The count is shared by all paths, so the bound limits the whole run and not each path.
    if (steps_ >= lim_.instructions)
      return stopped(s.rip, "",
                     "more than " + std::to_string(lim_.instructions) + " instructions (step bound)");
    if (t_.too_deep()) {
      return stopped(s.rip, "",
                     "a value more than " + std::to_string(kMaxDepth) + " operations deep (depth bound)");
    }
    if (s.gpr[RSP].base == Base::stack && s.gpr[RSP].off < -kMaxFrame) {
      return stopped(s.rip, "",
                     "the stack pointer moved more than " + std::to_string(kMaxFrame) +
                         " bytes below its value at the entry (frame bound)");
    }
    if (t_.size() > lim_.terms)
      return stopped(s.rip, "", "more than " + std::to_string(lim_.terms) + " terms (size bound)");
    t_.spend();
    try {
      fetch(s.rip);
    } catch (const Refuse& r) {
      // No instruction text here: when a fetch fails, ins_ need not hold the instruction at this
      // address.
      return stopped(s.rip, "", r.why);
    }
    ++steps_;
    try {
      // Empty means that the state has moved on to the next instruction; a Path means that the
      // kernel returned.
      const std::optional<Path> end = transact(s);
      if (end) return *end;
    } catch (const Split& split) {
      // The state is again as it was before this instruction, and ins_ still holds it, so text can
      // print it.
      if (paths_ >= lim_.paths)
        return stopped(s.rip, text(s.rip), "more than " + std::to_string(lim_.paths) + " paths");
      // Each side keeps a copy of the stack's bytes while the other runs:
      // bounded, so nested splits cannot take memory without bound.
      if (s.stack.size() > kMaxSplitStack) {
        return stopped(s.rip, text(s.rip),
                       "a branch on the data with more than " + std::to_string(kMaxSplitStack) +
                           " stack bytes written (split bound)");
      }
      // Copied before the assumption is made, so each side differs from the other only in the
      // atom's truth. Both start at the same rip and run the branch again, where concrete now
      // finds the atom decided.
      State other = s;
      s.assumed[split.atom] = true;
      other.assumed[split.atom] = false;
      Path yes = path(std::move(s));
      // One side that stops stops the run: its reason is returned, and the other side is not run
      // or its outputs are dropped.
      if (!yes.done) return yes;
      Path no = path(std::move(other));
      if (!no.done) return no;
      return merge(split.atom, std::move(yes), std::move(no));
    } catch (const Refuse& r) {
      return stopped(s.rip, text(s.rip), r.why);
    }
  }
}

// Joins the two sides of a split element by element. If the yes side wrote 1.0 to an element and
// the no side x, the result is select(atom, 1.0, x).
Machine::Path Machine::merge(TermId atom, Path yes, Path no) {
  // A Path carries a single call count, so sides that differ in it cannot be joined.
  if (yes.calls != no.calls) {
    Path p;
    p.stop = {img_.entry, "", "the paths make different numbers of maths calls"};
    return p;
  }
  for (auto& [key, v] : yes.outputs) {
    auto it = no.outputs.find(key);
    if (it == no.outputs.end()) continue;  // reported as unwritten on that path already
    v = t_.select(atom, v, it->second);
  }
  return yes;
}

// Leaves done at its default, which path and run take as unfinished; only finish sets it.
Machine::Path Machine::stopped(std::uint64_t at, std::string instruction, std::string why) {
  Path p;
  p.stop = {at, std::move(instruction), std::move(why)};
  return p;
}

// Prints the instruction in ins_, not the bytes at `at`, which only serves as its address. So it
// is right only while the last fetch was of that address.
std::string Machine::text(std::uint64_t at) {
  char buf[256];
  ZydisFormatterFormatInstruction(&fmt_, &ins_, ops_, ins_.operand_count_visible, buf, sizeof buf, at,
                                  nullptr);
  return buf;
}

// The term under the path's assumptions, as a constant; splits when an
// undecided comparison decides it.
std::uint64_t Machine::concrete(State& s, TermId t) {
  // The assumptions fold the term on the second run of a split instruction: once the atom is
  // assumed true, select(atom, 1, 0) becomes 1 and no new Split is thrown.
  const TermId u = s.assumed.empty() ? t : t_.assume(t, s.assumed);
  if (t_.is_const(u)) return t_.value(u);
  // first_atom gives 0 when the term holds no comparison to split on; that case falls through to
  // the refusal.
  if (const TermId atom = first_atom(t_, u)) throw Split{atom};
  throw Refuse{"an address or a branch depends on " +
               std::string(t_.holds_opaque(u)
                               ? "a value nothing is known of (what the caller left in a register, "
                                 "or a stack byte never written or lost at a call)"
                               : "the data in a way the prover cannot split")};
}

// Gives a register as index, width, xmm or not, and bit shift. AH, CH, DH and BH are bits 8 to 15
// of their registers, so they are the ones with a shift.
Machine::RegRef Machine::reg(ZydisRegister r) {
  switch (r) {
    case ZYDIS_REGISTER_AH: return {RAX, 8, false, 8};
    case ZYDIS_REGISTER_CH: return {RCX, 8, false, 8};
    case ZYDIS_REGISTER_DH: return {RDX, 8, false, 8};
    case ZYDIS_REGISTER_BH: return {RBX, 8, false, 8};
    default: break;
  }
  const ZydisRegisterClass cls = ZydisRegisterGetClass(r);
  if (cls == ZYDIS_REGCLASS_XMM) return {ZydisRegisterGetId(r), 128, true};
  if (cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
      cls == ZYDIS_REGCLASS_GPR64) {
    // Parts share the index of their 64-bit register: EAX, AX and AL all give the index of RAX,
    // with widths 32, 16 and 8.
    const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
    return {ZydisRegisterGetId(big), static_cast<int>(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, r)),
            false};
  }
  if (cls == ZYDIS_REGCLASS_YMM || cls == ZYDIS_REGCLASS_ZMM) throw Refuse{"AVX registers"};
  throw Refuse{"register class outside the set the prover knows"};
}

// A general register's value at `width` bits: pointers only whole.
Value Machine::get(const State& s, RegRef r) {
  const Value& v = s.gpr[r.index];
  if (r.width == 64) return v;
  if (v.base != Base::none) throw Refuse{"a pointer is cut to " + std::to_string(r.width) + " bits"};
  // For AH the value is shifted right by 8 and cut to 8 bits: 0x1234 gives 0x12.
  return data(t_.trunc(r.shift ? t_.shr(v.t, static_cast<unsigned>(r.shift)) : v.t, r.width));
}

// Follows the processor's rules for partial writes: 64 bits replace the register, 32 bits clear
// its upper half, and 8 or 16 bits leave the rest as it was.
void Machine::set(State& s, RegRef r, const Value& v) {
  if (r.width == 64) {
    s.gpr[r.index] = v;
    return;
  }
  if (v.base != Base::none) throw Refuse{"a pointer is cut to " + std::to_string(r.width) + " bits"};
  const TermId low = t_.trunc(v.t, r.width);
  if (r.width == 32) {
    s.gpr[r.index] = data(t_.zext(low, 64));
    return;
  }
  Value old = s.gpr[r.index];
  // Part of a pointer register overwritten (clang -O0's setcc into the
  // low byte of a register that held a pointer): the rest of it holds bits
  // of an address the host chose, which nothing here knows. The register
  // is data then, those bits an unknown value; only the part written is
  // known.
  if (old.base != Base::none) old = data(address_bits(old));
  // Example: writing 0x56 to AH with 0x1234 in the register. The mask clears bits 8 to 15, leaving
  // 0x34; the part shifted left by 8 is 0x5600, and together they give 0x5634.
  const std::uint64_t keep = ~(((1ull << r.width) - 1) << r.shift);
  TermId part = t_.zext(low, 64);
  if (r.shift) part = t_.shl(part, static_cast<unsigned>(r.shift));
  s.gpr[r.index] = data(t_.bor(t_.band(old.t, t_.constant(keep, 64)), part));
}

// A pointer's bits: where the host put its region (a leaf of its own, one
// per region, page-aligned in a witness) plus the offset.
TermId Machine::address_bits(const Value& p) {
  // The key packs the base above bit 16 and the slot below it. Pointers into one region thus share
  // a leaf and keep their distance, while different regions get different leaves.
  const std::uint32_t region = static_cast<std::uint32_t>(p.base) << 16 | (p.base == Base::slot ? p.slot : 0);
  return t_.add(t_.input(kAddressLeaf | region, 0, 64), t_.constant(static_cast<std::uint64_t>(p.off), 64));
}

// An integer operand (register, memory or immediate) at its width.
Value Machine::read_int(State& s, int i) {
  const auto& o = op(i);
  switch (o.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      const RegRef r = reg(o.reg.value);
      if (r.xmm) throw Refuse{"an xmm register where an integer was expected"};
      return get(s, r);
    }
    case ZYDIS_OPERAND_TYPE_MEMORY: {
      // s.rip is still this instruction's own address: step moves it only after the member
      // returns.
      const Value v = load_value(s, address(s, o, s.rip), bytes(i));
      // A loaded pointer is handed back whole, as it has no term to cut.
      if (v.base != Base::none) return v;
      return data(t_.trunc(v.t, o.size));
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
      // Zydis gives the immediate sign-extended to 64 bits, as the
      // instruction extends it to its operand size.
      return data(t_.constant(o.imm.value.u, 64));
    default: break;
  }
  throw Refuse{"operand kind outside the set the prover knows"};
}

// The value may be wider than a register operand, since set cuts it to size. Members can therefore
// pass 64-bit terms for narrower destinations.
void Machine::write_int(State& s, int i, const Value& v) {
  const auto& o = op(i);
  if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    set(s, reg(o.reg.value), v);
    return;
  }
  if (o.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    store_value(s, address(s, o, s.rip), v, bytes(i));
    return;
  }
  throw Refuse{"writes an operand that is not a register or memory"};
}

// A vector operand as four lanes; memory reads `size` bytes, the rest 0.
std::array<TermId, 4> Machine::read_xmm(State& s, int i, int size) {
  const auto& o = op(i);
  if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    // A register gives all four lanes whatever `size` says, so callers that ask for 4 or 8 bytes
    // must use only the lanes they mean, or clear the others.
    const RegRef r = reg(o.reg.value);
    if (!r.xmm) throw Refuse{"a general register where an xmm register was expected"};
    return {s.xmm[r.index][0], s.xmm[r.index][1], s.xmm[r.index][2], s.xmm[r.index][3]};
  }
  if (o.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    // Alignment is asked only of 16-byte accesses, and not of forms whose row is marked unaligned.
    const std::vector<TermId> l = load(s, address(s, o, s.rip), size, size == 16 && needs_alignment());
    std::array<TermId, 4> out{};
    // A 4-byte load yields one lane, and lanes 1 to 3 become +0.0.
    for (int j = 0; j < 4; ++j) out[j] = j < static_cast<int>(l.size()) ? l[j] : t_.f32(0);
    return out;
  }
  throw Refuse{"operand kind outside the set the prover knows"};
}

int Machine::xmm_index(int i) {
  const auto& o = op(i);
  if (o.type != ZYDIS_OPERAND_TYPE_REGISTER) throw Refuse{"expected an xmm register"};
  const RegRef r = reg(o.reg.value);
  if (!r.xmm) throw Refuse{"expected an xmm register"};
  return r.index;
}

void Machine::write_xmm(State& s, int i, const std::array<TermId, 4>& v, int size) {
  const auto& o = op(i);
  if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    const int x = xmm_index(i);
    // A short write keeps the upper lanes of the register: size 8 sets lanes 0 and 1 only. A
    // caller that needs them zero must write all four.
    for (int j = 0; j < size / 4; ++j) s.xmm[x][j] = v[j];
    return;
  }
  if (o.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    store(s, address(s, o, s.rip), {v.begin(), v.begin() + size / 4}, size, size == 16 && needs_alignment());
    return;
  }
  throw Refuse{"operand kind outside the set the prover knows"};
}

// Integer operands compared: pointers to the same base compare by offset.
std::pair<TermId, TermId> Machine::comparable(const Value& a, const Value& b, int width) {
  if (a.base == Base::none && b.base == Base::none) return {t_.trunc(a.t, width), t_.trunc(b.t, width)};
  // Where the host put different regions is not known, so their order is not either. Within one
  // region, kRegionBase is added to both offsets so that a negative one keeps its place in
  // unsigned order: bare, -8 would compare above 16.
  if (a.base != b.base || a.slot != b.slot || width != 64)
    throw Refuse{"compares pointers of different buffers"};
  // One region: the addresses compare as their offsets do, signed or not.
  return {t_.constant(kRegionBase + static_cast<std::uint64_t>(a.off), 64),
          t_.constant(kRegionBase + static_cast<std::uint64_t>(b.off), 64)};
}

// Flags are not kept as bits but as the operands and result of the instruction that set them; the
// condition asked for is built from those here. A condition that cannot be built from what was
// kept ends at the refusal at the bottom.
TermId Machine::cond(State& s, Cc c) {
  const Flags& f = s.flags;
  switch (f.kind) {
    case Flags::none: throw Refuse{"uses flags that no instruction the prover followed has set"};
    case Flags::fcmp: {
      // comiss/ucomiss x, y: unordered ZF=PF=CF=1; x < y CF=1; x == y
      // ZF=1; x > y none; OF=SF=0.
      const TermId x = f.x, y = f.y;
      // Set for equal and for unordered, so `e` after comparing a NaN with 1.0 is true, as on the
      // processor.
      const TermId zf = t_.lor(t_.feq(x, y), t_.funordered(x, y));
      // Written as "not y <= x" so that it also holds for a NaN, where ordered comparisons are
      // false. For x = 1, y = 2, 2 <= 1 is false and CF is 1.
      const TermId cf = t_.lnot(t_.fle(y, x));
      switch (c) {
        case Cc::a: return t_.flt(y, x);
        case Cc::ae: return t_.fle(y, x);
        case Cc::b: return cf;
        // CF or ZF: the negation takes in the unordered case, which "x <= y" would miss.
        case Cc::be: return t_.lnot(t_.flt(y, x));
        case Cc::e: return zf;
        case Cc::ne: return t_.lnot(zf);
        case Cc::p: return t_.funordered(x, y);
        case Cc::np: return t_.lnot(t_.funordered(x, y));
        // With SF and OF both 0, the signed conditions lose their sign part: `l` is false, `ge` is
        // true, and `le` and `g` rest on ZF alone.
        case Cc::o:
        case Cc::s:
        case Cc::l: return t_.truth(false);
        case Cc::no:
        case Cc::ns:
        case Cc::ge: return t_.truth(true);
        case Cc::le: return zf;
        case Cc::g: return t_.lnot(zf);
      }
      break;
    }
    default: {
      const int w = f.width;
      // 0 means that there is no result term, because the result is a pointer; the tests on the
      // result below are then skipped.
      const TermId r = f.r.base == Base::none ? t_.trunc(f.r.t, w) : 0;
      if (f.kind == Flags::sub) {
        // Compares the operands, not the difference, which may overflow. At 8 bits, -128 - 1 wraps
        // to 127, whose sign is clear, yet `l` must hold since -128 < 1.
        const auto [a, b] = comparable(f.a, f.b, w);
        switch (c) {
          case Cc::e: return t_.ieq(a, b);
          case Cc::ne: return t_.lnot(t_.ieq(a, b));
          case Cc::b: return t_.iult(a, b);
          case Cc::ae: return t_.lnot(t_.iult(a, b));
          case Cc::a: return t_.iult(b, a);
          case Cc::be: return t_.lnot(t_.iult(b, a));
          case Cc::l: return t_.islt(a, b);
          case Cc::ge: return t_.lnot(t_.islt(a, b));
          case Cc::g: return t_.islt(b, a);
          case Cc::le: return t_.lnot(t_.islt(b, a));
          default: break;
        }
      }
      // Reached by `s` and `ns` after a subtraction, and by every condition after an add or a
      // logic operation. After an add only these four are answered, as carry and overflow are not
      // modelled.
      if (r != 0) {
        const TermId zero = t_.constant(0, w);
        switch (c) {
          case Cc::e: return t_.ieq(r, zero);
          case Cc::ne: return t_.lnot(t_.ieq(r, zero));
          case Cc::s: return t_.islt(r, zero);
          case Cc::ns: return t_.lnot(t_.islt(r, zero));
          default: break;
        }
        if (f.kind == Flags::logic) {  // CF = OF = 0
          switch (c) {
            case Cc::b:
            case Cc::o: return t_.truth(false);
            case Cc::ae:
            case Cc::no: return t_.truth(true);
            case Cc::a: return t_.lnot(t_.ieq(r, zero));
            case Cc::be: return t_.ieq(r, zero);
            case Cc::l: return t_.islt(r, zero);
            case Cc::ge: return t_.lnot(t_.islt(r, zero));
            default: break;
          }
        }
      }
      break;
    }
  }
  throw Refuse{"a condition on flags the prover does not model here"};
}

// Tells whether a pointer is close enough to its region for offsets to stand in for addresses in a
// comparison; alu asks before it compares two pointers of one region.
bool Machine::near(const Value& p) const {
  // A region lies above the first page (never mapped for a buffer) and
  // well below 2^63, and the stack has the frame bound mapped below the
  // entry's rsp: within these offsets no real address wraps or changes sign.
  constexpr std::int64_t kSlack = 4096;
  switch (p.base) {
    case Base::stack: return p.off >= -(kMaxFrame + kSlack) && p.off <= kSlack;
    case Base::slot:
      // A slot of 160 bytes accepts offsets from -4096 to 4256.
      return p.off >= -kSlack && p.off <= static_cast<std::int64_t>(k_.slot(p.slot).bytes()) + kSlack;
    case Base::args:
      return p.off >= -kSlack && p.off <= static_cast<std::int64_t>(8 * (k_.arity() + 1)) + kSlack;
    case Base::image: return p.off >= 0 && p.off <= (std::int64_t{1} << 32);
    case Base::none: break;
  }
  return false;
}

// Applies a row's integer operation, with pointers kept as region and offset. Pointers allow three
// cases: moved by a constant, moved back by a constant, and the difference of two in one region.
// Others are refused.
Value Machine::int_op(const IntOp& o, const Value& a, const Value& b, int width) {
  using Ptr = IntOp::Pointer;
  const bool pa = a.base != Base::none, pb = b.base != Base::none;
  if (pa || pb) {
    if (width != 64) throw Refuse{"pointer arithmetic below 64 bits"};
    if (o.pointer == Ptr::add && pa != pb) {
      Value p = pa ? a : b;
      const Value& d = pa ? b : a;
      // The offset of a pointer is a plain number, so it can only move by a known constant.
      if (!t_.is_const(d.t)) throw Refuse{"a pointer moved by a data-dependent amount"};
      return moved(p, t_.value(d.t));
    }
    if (o.pointer == Ptr::sub && pa && !pb) {
      if (!t_.is_const(b.t)) throw Refuse{"a pointer moved by a data-dependent amount"};
      // ~x + 1 is -x modulo 2^64, so subtracting 16 moves the pointer by -16.
      return moved(a, ~t_.value(b.t) + 1);
    }
    if ((o.pointer == Ptr::sub || o.pointer == Ptr::compare) && pa && pb && a.base == b.base &&
        a.slot == b.slot) {
      // The region's unknown address cancels out, leaving a number: offsets 48 and 16 give 32.
      return num(static_cast<std::uint64_t>(a.off) - static_cast<std::uint64_t>(b.off));
    }
    throw Refuse{"pointer arithmetic the prover does not follow"};
  }
  return data((t_.*o.op)(t_.trunc(a.t, width), t_.trunc(b.t, width)));
}

// What runs each row, by the semantics it names (forms.h), in their order.
const Machine::Member Machine::kRun[] = {
    &Machine::nothing,      &Machine::mov,      &Machine::extend,    &Machine::cdqe,    &Machine::lea,
    &Machine::alu,          &Machine::inc_dec,  &Machine::imul,      &Machine::shift,   &Machine::setcc,
    &Machine::cmovcc,       &Machine::push,     &Machine::pop,       &Machine::leave,   &Machine::jcc,
    &Machine::jmp,          &Machine::call,     &Machine::ret,       &Machine::move,    &Machine::movss,
    &Machine::two_lanes,    &Machine::movd,     &Machine::half,      &Machine::compare, &Machine::compare_low,
    &Machine::xor_lanes,    &Machine::cvtsi2ss, &Machine::cvttss2si, &Machine::comiss,  &Machine::data_lanes,
    &Machine::data_shuffle,
};

std::optional<Machine::Path> Machine::step(State& s) {
  if (ins_.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY) {
    throw Refuse{"not a legacy encoding (VEX, EVEX or other): outside baseline SSE2"};
  }
  // Only a form of the table is run (forms.h): its whole encoding, not
  // its mnemonic, decides.
  // The bytes at an address never change, so neither does their form.
  auto known = forms_.find(s.rip);
  // Loops come back to the same addresses, so the form's text is built and looked up once for
  // each. A null row is remembered as well.
  if (known == forms_.end()) known = forms_.emplace(s.rip, find_form(instruction_form(ins_, ops_))).first;
  const FormRow* row = known->second;
  if (row == nullptr) {
    throw Refuse{"the form `" + instruction_form(ins_, ops_) + "` is outside the forms the prover models"};
  }
  static_assert(std::size(kRun) == static_cast<std::size_t>(Semantics::count),
                "every semantics a row can name has its member, in order");
  // needs_alignment reads row_ when an operand is loaded or stored, so it must be set before the
  // member runs.
  row_ = row;
  // Holds the address after this instruction, which relative jumps and calls count from.
  Step st{s.rip + ins_.length, row, std::nullopt};
  switch ((this->*kRun[static_cast<std::size_t>(row->run)])(s, st)) {
    case Flow::next: s.rip = st.next; break;
    // The member has set rip itself; moving it to st.next would undo the jump.
    case Flow::jumped: break;
    case Flow::ended: return st.end;
  }
  return std::nullopt;
}

Machine::Flow Machine::data_lanes(State& s, Step& st) {
  lanes(s, *st.row->lanes);
  return Flow::next;
}

Machine::Flow Machine::data_shuffle(State& s, Step& st) {
  shuffle(s, *st.row->shuffle);
  return Flow::next;
}

// The predicates of cmpps and cmpss. 4 to 7 negate 0 to 3, so they differ from the opposite
// comparison on a NaN: with a = NaN and b = 1, predicate 1 (a < b) is false and 5 (not a < b) is
// true.
TermId Machine::predicate(std::uint64_t imm, TermId a, TermId b) {
  switch (imm & 7) {
    case 0: return t_.feq(a, b);
    case 1: return t_.flt(a, b);
    case 2: return t_.fle(a, b);
    case 3: return t_.funordered(a, b);
    case 4: return t_.lnot(t_.feq(a, b));
    case 5: return t_.lnot(t_.flt(a, b));
    case 6: return t_.lnot(t_.fle(a, b));
    default: return t_.lnot(t_.funordered(a, b));
  }
}

// ---- the rows that are data ----

void Machine::lanes(State& s, const LaneOp& l) {
  // An operation on the low lane reads only 4 bytes from memory, so it neither touches the next
  // elements nor needs alignment.
  const auto b = read_xmm(s, 1, l.lanes == 4 ? 16 : 4);
  auto a = read_xmm(s, 0);
  // The first operand is both source and destination. Lanes from l.lanes up keep its old value, as
  // the scalar instructions leave them.
  for (int j = 0; j < l.lanes; ++j) a[j] = l.unary ? (t_.*l.unary)(b[j]) : (t_.*l.op)(a[j], b[j]);
  write_xmm(s, 0, a);
}

void Machine::shuffle(State& s, const Shuffle& sh) {
  // Both operands are read before the write, since the destination is also a source.
  const auto b = read_xmm(s, 1);
  const auto a = read_xmm(s, 0);
  std::array<TermId, 4> r;
  if (sh.imm) {
    const std::uint64_t imm = op(2).imm.value.u;
    const auto& low = sh.imm_low_from_source ? b : a;
    // Each 2-bit field picks a lane, lowest field first. 0x4E holds the fields 2, 3, 0, 1, giving
    // low[2], low[3], b[0], b[1].
    r = {low[imm & 3], low[(imm >> 2) & 3], b[(imm >> 4) & 3], b[(imm >> 6) & 3]};
  } else {
    // Picks 0 to 3 take from the destination and 4 to 7 from the source: 0, 4, 1, 5 interleaves
    // the two low halves.
    for (int j = 0; j < 4; ++j) r[j] = sh.pick[j] < 4 ? a[sh.pick[j]] : b[sh.pick[j] - 4];
  }
  write_xmm(s, 0, r);
}

// ---- the members that run the rows (forms.h: Semantics) ----

Machine::Flow Machine::nothing(State&, Step&) { return Flow::next; }

Machine::Flow Machine::mov(State& s, Step&) {
  if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY && op(1).type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    // read_int would give the immediate 64 bits; a store gets it at the size of the memory
    // operand.
    const Value v = data(t_.constant(op(1).imm.value.u, op(0).size));
    write_int(s, 0, v);
    return Flow::next;
  }
  // The value is passed on as it is, so a 64-bit move carries a pointer with its region and
  // offset.
  write_int(s, 0, read_int(s, 1));
  return Flow::next;
}

Machine::Flow Machine::extend(State& s, Step& st) {
  const Value v = read_int(s, 1);
  if (v.base != Base::none) throw Refuse{"extends a pointer"};
  // Cut to the source's size first, then extended to 64 bits; the write cuts it to the
  // destination. Sign-extending the byte 0xFF into a 32-bit register gives 0xFFFFFFFF with the
  // upper half cleared.
  const TermId x = t_.trunc(v.t, op(1).size);
  write_int(s, 0, data(st.row->extension == Extension::zero ? t_.zext(x, 64) : t_.sext(x, 64)));
  return Flow::next;
}

Machine::Flow Machine::cdqe(State& s, Step&) {
  // get refuses a pointer at 32 bits, so v is data here. 0x80000000 becomes 0xFFFFFFFF80000000.
  const Value v = get(s, {RAX, 32, false});
  s.gpr[RAX] = data(t_.sext(v.t, 64));
  return Flow::next;
}

Machine::Flow Machine::lea(State& s, Step&) {
  const auto& mo = op(1).mem;
  // rip is tested first because it has no entry in s.gpr, and reg would refuse it. An address with
  // a pointer in it stays a region and an offset; without one, lea is plain arithmetic.
  const bool base_ptr = mo.base == ZYDIS_REGISTER_RIP ||
                        (mo.base != ZYDIS_REGISTER_NONE && s.gpr[reg(mo.base).index].base != Base::none);
  const bool index_ptr = mo.index != ZYDIS_REGISTER_NONE && s.gpr[reg(mo.index).index].base != Base::none;
  if (base_ptr || index_ptr) {
    const Addr a = address(s, op(1), s.rip);
    write_int(s, 0, Value{a.base, a.slot, a.off});
    return Flow::next;
  }
  // Arithmetic on data: base + index * scale + disp.
  TermId r = t_.constant(static_cast<std::uint64_t>(mo.disp.has_displacement ? mo.disp.value : 0), 64);
  // With base and index both 7, scale 4 and displacement 3, the sum is 3 + 7 + 28 = 38. Nothing is
  // read from memory.
  if (mo.base != ZYDIS_REGISTER_NONE) r = t_.add(r, s.gpr[reg(mo.base).index].t);
  if (mo.index != ZYDIS_REGISTER_NONE)
    r = t_.add(r, t_.mul(s.gpr[reg(mo.index).index].t, t_.constant(mo.scale, 64)));
  write_int(s, 0, data(r));
  return Flow::next;
}

Machine::Flow Machine::alu(State& s, Step& st) {
  using Ptr = IntOp::Pointer;
  const IntOp& o = *st.row->int_op;
  const int w = op(0).size;
  Value r;
  Value a, b;
  // A register combined with itself is zero whatever it held, so it is not read: an opaque value
  // or a pointer would otherwise stay in the result.
  if (o.self_zero && same_registers()) {
    a = b = r = data(t_.constant(0, w));
  } else {
    b = read_int(s, 1);
    // A short immediate is sign-extended to the operation's width: the byte 0xF0 becomes
    // 0xFFFFFFF0 at 32 bits.
    if (b.base == Base::none) b = data(t_.sext(t_.trunc(b.t, op(1).size), w));
    a = read_int(s, 0);
    const bool pa = a.base != Base::none, pb = b.base != Base::none;
    const bool one_region = pa && pb && a.base == b.base && a.slot == b.slot && near(a) && near(b);
    // Subtracting a number from a pointer is left out of this case, because int_op follows it as a
    // move of the pointer. Comparing a pointer with a number is included.
    if (w == 64 && (o.pointer == Ptr::sub || o.pointer == Ptr::compare) && (pa || pb) && !one_region &&
        (o.pointer == Ptr::compare || (pa && pb))) {
      // Pointers into different regions (or a pointer and a number,
      // or one far outside its region): where the host put the
      // regions is not known, so neither is their difference nor its
      // flags. Both ways of each branch on it are followed.
      a = data(t_.opaque(64));
      b = data(t_.opaque(64));
    }
    r = int_op(o, a, b, w);
  }
  Flags f;
  f.kind = o.flags == IntOp::Sets::sub ? Flags::sub : o.flags == IntOp::Sets::add ? Flags::add : Flags::logic;
  f.width = w;
  // The operands are kept beside the result because cond compares them directly after a
  // subtraction.
  f.a = a;
  f.b = b;
  f.r = r;
  // Off for forms that only set flags; their result lives on in the flags.
  if (o.writes) write_int(s, 0, r);
  s.flags = f;
  return Flow::next;
}

Machine::Flow Machine::inc_dec(State& s, Step& st) {
  const int w = op(0).size;
  const Value a = read_int(s, 0);
  const Value r = int_op(*st.row->int_op, a, data(t_.constant(1, w)), w);
  write_int(s, 0, r);
  // Only ZF and SF are modelled after inc and dec (CF stays as it was).
  s.flags = Flags{};
  // Used for dec as well: under this kind cond looks only at the result, while `sub` would compare
  // operands that are not set here. Conditions on the carry are refused.
  s.flags.kind = Flags::add;
  s.flags.width = w;
  s.flags.r = r;
  return Flow::next;
}

Machine::Flow Machine::imul(State& s, Step& st) {
  // imul dst, src (dst *= src) or imul dst, src, imm: the low half of
  // the product; its flags are not modelled.
  const int three = ins_.operand_count_visible == 3;
  // The two-operand form multiplies the destination by the source, so operand 0 is read as a
  // factor as well.
  const int w = op(0).size;
  const Value a = read_int(s, three ? 1 : 0);
  const Value b = read_int(s, three ? 2 : 1);
  if (b.base != Base::none) throw Refuse{"multiplies a pointer"};
  write_int(s, 0, int_op(*st.row->int_op, a, data(t_.sext(t_.trunc(b.t, op(three ? 2 : 1).size), w)), w));
  s.flags = Flags{};
  return Flow::next;
}

Machine::Flow Machine::shift(State& s, Step& st) {
  const int w = op(0).size;
  const Value a = read_int(s, 0);
  const Value c = read_int(s, 1);
  if (a.base != Base::none || !t_.is_const(c.t)) throw Refuse{"a shift of a pointer or by a variable amount"};
  // The processor masks the count to 5 bits, or 6 for a 64-bit operand: shifting eax by 33 shifts
  // it by 1.
  const unsigned k = static_cast<unsigned>(t_.value(c.t) & (w == 64 ? 63 : 31));
  const TermId x = t_.trunc(a.t, w);
  write_int(s, 0, data((t_.*st.row->shift)(x, k)));
  // Cleared, so that a condition used before the next instruction that sets flags is refused
  // instead of answered from older ones.
  s.flags = Flags{};
  return Flow::next;
}

Machine::Flow Machine::setcc(State& s, Step& st) {
  const TermId p = cond(s, st.row->cc);
  // The comparison becomes a value of 1 or 0 and the path goes on undivided; a split comes only if
  // a later branch or address needs it. Only 8 bits are written, so set keeps the rest of the
  // register.
  write_int(s, 0, data(t_.select(p, t_.constant(1, 8), t_.constant(0, 8))));
  return Flow::next;
}

Machine::Flow Machine::cmovcc(State& s, Step& st) {
  const TermId p = cond(s, st.row->cc);
  const Value src = read_int(s, 1);
  const Value dst = read_int(s, 0);
  if (src.base == Base::none && dst.base == Base::none) {
    // For data the choice stays inside the term, without a split. The destination is written
    // either way, since a 32-bit cmov clears the upper half of its register even when the
    // condition is false.
    write_int(s, 0, data(t_.select(p, src.t, dst.t)));
  } else {
    // A pointer has no term to select between, so the condition must be decided here, which may
    // split the path.
    write_int(s, 0, decide(s, p) ? src : dst);
  }
  return Flow::next;
}

Machine::Flow Machine::jcc(State& s, Step& st) {
  if (op(0).type != ZYDIS_OPERAND_TYPE_IMMEDIATE) throw Refuse{"an indirect branch"};
  // May throw Split. Nothing has been changed yet, and the second run decides the same condition
  // under the assumption.
  const bool taken = decide(s, cond(s, st.row->cc));
  // The displacement counts from the next instruction and is added modulo 2^64: next 0x1010 with
  // -16 gives 0x1000.
  s.rip = taken ? st.next + op(0).imm.value.u : st.next;
  return Flow::jumped;
}

Machine::Flow Machine::jmp(State& s, Step& st) {
  if (op(0).type != ZYDIS_OPERAND_TYPE_IMMEDIATE) throw Refuse{"an indirect jump"};
  s.rip = st.next + op(0).imm.value.u;
  return Flow::jumped;
}

Machine::Flow Machine::call(State& s, Step& st) {
  // A function of the library's own is entered, with its return address pushed. Memory operands
  // and jump stubs come back false and go to maths_call, which puts a term in place of the call,
  // so the run goes on at the next instruction.
  if (local_call(s, st.next)) return Flow::jumped;
  maths_call(s, st.next);
  return Flow::next;
}

Machine::Flow Machine::ret(State& s, Step& st) {
  // From a function of the library's own: back to its caller.
  const Value sp = s.gpr[RSP];
  // A local call leaves its return address below the entry's rsp, so an offset of 0 can only be
  // the kernel's own return.
  if (sp.base == Base::stack && sp.off < 0) {
    check_stack(s, {Base::stack, 0, sp.off}, 8, false);
    const Value back = stack_get(s, sp.off, 8);
    // The mark tells an address pushed by local_call from other pointers into the image, which are
    // not accepted as a way back.
    if (back.base == Base::image && back.slot == kReturnMark) {
      s.rip = static_cast<std::uint64_t>(back.off);
      s.gpr[RSP].off += 8;
      return Flow::jumped;
    }
  }
  // No marked address: this is the return to the host, and finish refuses it if rsp is not back at
  // its entry value.
  st.end = finish(s);
  return Flow::ended;
}

Machine::Flow Machine::move(State& s, Step&) {
  write_xmm(s, 0, read_xmm(s, 1));
  return Flow::next;
}

Machine::Flow Machine::movss(State& s, Step&) {
  if (op(1).type == ZYDIS_OPERAND_TYPE_MEMORY) {
    write_xmm(s, 0, read_xmm(s, 1, 4));  // upper lanes zeroed
  } else if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
    write_xmm(s, 0, read_xmm(s, 1), 4);
  } else {
    // Between registers only lane 0 moves, unlike the load above, and the destination keeps lanes
    // 1 to 3.
    const auto b = read_xmm(s, 1);
    auto a = read_xmm(s, 0);
    a[0] = b[0];
    write_xmm(s, 0, a);
  }
  return Flow::next;
}

Machine::Flow Machine::movd(State& s, Step&) {
  if (op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && reg(op(0).reg.value).xmm) {
    const Value v = read_int(s, 1);
    if (v.base != Base::none) throw Refuse{"a pointer moved into an xmm register"};
    // A move into an xmm register clears the three upper lanes.
    write_xmm(s, 0, {t_.trunc(v.t, 32), t_.f32(0), t_.f32(0), t_.f32(0)});
  } else {
    const auto v = read_xmm(s, 1);
    if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
      store(s, address(s, op(0), s.rip), {v[0]}, 4, false);
    } else {
      write_int(s, 0, data(t_.zext(v[0], 64)));
    }
  }
  return Flow::next;
}

Machine::Flow Machine::half(State& s, Step& st) {
  const bool high = st.row->high;
  if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
    const auto v = read_xmm(s, 1);
    // An 8-byte access has no alignment demand, even where the whole register's 16 bytes would.
    store(s, address(s, op(0), s.rip), {v[high ? 2 : 0], v[high ? 3 : 1]}, 8, false);
  } else {
    const auto b = read_xmm(s, 1, 8);
    auto a = read_xmm(s, 0);
    // The source's low two lanes go to the chosen half; the other half of the destination stays.
    a[high ? 2 : 0] = b[0];
    a[high ? 3 : 1] = b[1];
    write_xmm(s, 0, a);
  }
  return Flow::next;
}

Machine::Flow Machine::compare(State& s, Step&) {
  const std::uint64_t imm = op(2).imm.value.u;
  // predicate looks only at the low three bits, so without this check 8 would be run as 0.
  if (imm > 7) throw Refuse{"a comparison predicate above 7"};
  lanewise(s, [&](TermId a, TermId b) { return mask(predicate(imm, a, b)); });
  return Flow::next;
}

Machine::Flow Machine::compare_low(State& s, Step&) {
  const std::uint64_t imm = op(2).imm.value.u;
  if (imm > 7) throw Refuse{"a comparison predicate above 7"};
  // Only lane 0 becomes a mask; the form for all four lanes is handled by compare.
  low_lane(s, [&](TermId a, TermId b) { return mask(predicate(imm, a, b)); });
  return Flow::next;
}

Machine::Flow Machine::xor_lanes(State& s, Step&) {
  // The usual way to clear a register. The result does not depend on the old lanes, which are
  // opaque at the entry.
  if (same_registers()) {
    write_xmm(s, 0, {t_.f32(0), t_.f32(0), t_.f32(0), t_.f32(0)});  // +0.0 in every lane
  } else {
    lanewise(s, [&](TermId a, TermId b) { return t_.bxor(a, b); });
  }
  return Flow::next;
}

Machine::Flow Machine::cvtsi2ss(State& s, Step&) {
  if (op(1).size != 32) throw Refuse{"a conversion from a 64-bit integer"};
  const Value v = read_int(s, 1);
  if (v.base != Base::none) throw Refuse{"converts a pointer"};
  auto a = read_xmm(s, 0);
  // Only lane 0 is replaced, so the destination is read first to keep its upper lanes.
  a[0] = t_.itof(t_.trunc(v.t, 32));
  write_xmm(s, 0, a);
  return Flow::next;
}

Machine::Flow Machine::cvttss2si(State& s, Step&) {
  if (op(0).size != 32) throw Refuse{"a conversion to a 64-bit integer"};
  // Only 4 bytes are read, so a memory operand may be a single element.
  const auto b = read_xmm(s, 1, 4);
  write_int(s, 0, data(t_.ftoi(b[0])));
  return Flow::next;
}

Machine::Flow Machine::comiss(State& s, Step&) {
  const auto b = read_xmm(s, 1, 4);
  const auto a = read_xmm(s, 0);
  Flags f;
  f.kind = Flags::fcmp;
  // x is the first operand and y the second. cond depends on this order: `a` means x > y.
  f.x = a[0];
  f.y = b[0];
  s.flags = f;
  return Flow::next;
}

// movsd and movq: 64-bit moves of two lanes (bits, no arithmetic).
Machine::Flow Machine::two_lanes(State& s, Step& st) {
  const bool gpr0 = op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && !reg(op(0).reg.value).xmm;
  const bool gpr1 = op(1).type == ZYDIS_OPERAND_TYPE_REGISTER && !reg(op(1).reg.value).xmm;
  if (gpr1) {
    const Value v = read_int(s, 1);
    if (v.base != Base::none) throw Refuse{"a pointer moved into an xmm register"};
    // Bits 0 to 31 go to lane 0 and bits 32 to 63 to lane 1; the upper lanes are cleared.
    write_xmm(s, 0, {t_.trunc(v.t, 32), t_.trunc(t_.shr(v.t, 32), 32), t_.f32(0), t_.f32(0)});
  } else if (gpr0) {
    const auto v = read_xmm(s, 1);
    // The reverse: lane 1 is shifted up by 32 and joined with lane 0.
    write_int(s, 0, data(t_.bor(t_.zext(v[0], 64), t_.shl(t_.zext(v[1], 64), 32))));
  } else if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
    write_xmm(s, 0, read_xmm(s, 1), 8);
  } else if (op(1).type == ZYDIS_OPERAND_TYPE_MEMORY || st.row->zero_upper) {
    auto v = read_xmm(s, 1, 8);
    // Cleared by hand because a register source comes back with all four lanes, whatever size was
    // asked for.
    v[2] = v[3] = t_.f32(0);
    write_xmm(s, 0, v);
  } else {  // movsd xmm, xmm: low two lanes
    const auto b = read_xmm(s, 1);
    auto a = read_xmm(s, 0);
    a[0] = b[0];
    a[1] = b[1];
    write_xmm(s, 0, a);
  }
  return Flow::next;
}

}  // namespace symbolic

// Each call makes its own Machine, so step and path counts start afresh. The outputs are ids into
// the caller's `terms` and mean something only together with it.
Run execute(const Image& image, const catalog::Kernel& kernel, Terms& terms, Limits limits) {
  return symbolic::Machine(image, kernel, terms, limits).run();
}

}  // namespace kp::prover
