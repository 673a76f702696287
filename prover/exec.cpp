#include "exec.h"

#include <Zydis/Zydis.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kp::prover {
namespace {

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
  Value a, b, r;  // integer: operands and result
  TermId x = 0, y = 0;  // fcmp: comiss x, y (x the register operand)
};

struct StackCell {
  int size = 0;  // 4 (a lane) or 8 (a register)
  Value v;
};

struct State {
  std::uint64_t rip = 0;
  Value gpr[16];
  TermId xmm[16][4] = {};
  Flags flags;
  std::vector<std::vector<TermId>> cells;  // per slot (index = slot number); 0 = never written
  std::map<std::int64_t, StackCell> stack;
  std::unordered_map<TermId, bool> assumed;
  std::size_t calls = 0;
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

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Condition codes of jcc, setcc and cmovcc.
enum class Cc { o, no, b, ae, e, ne, be, a, s, ns, p, np, l, ge, le, g };

std::optional<Cc> condition(ZydisMnemonic m) {
  switch (m) {
#define KP_CC(X, C) case ZYDIS_MNEMONIC_J##X: case ZYDIS_MNEMONIC_SET##X: case ZYDIS_MNEMONIC_CMOV##X: return Cc::C;
    KP_CC(O, o) KP_CC(NO, no) KP_CC(B, b) KP_CC(NB, ae) KP_CC(Z, e) KP_CC(NZ, ne)
    KP_CC(BE, be) KP_CC(NBE, a) KP_CC(S, s) KP_CC(NS, ns) KP_CC(P, p) KP_CC(NP, np)
    KP_CC(L, l) KP_CC(NL, ge) KP_CC(LE, le) KP_CC(NLE, g)
#undef KP_CC
    default: return std::nullopt;
  }
}

class Machine {
 public:
  Machine(const Image& img, const catalog::Kernel& k, Terms& t, Limits lim)
      : img_(img), k_(k), t_(t), lim_(lim) {
    ZydisDecoderInit(&dec_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&fmt_, ZYDIS_FORMATTER_STYLE_ATT);
  }

  Run run() {
    State s;
    s.rip = img_.entry;
    for (int r = 0; r < 16; ++r) s.gpr[r] = data(t_.opaque(64));
    s.gpr[RDI] = Value{Base::args};
    s.gpr[RSP] = Value{Base::stack};
    for (auto& x : s.xmm) {
      for (auto& lane : x) lane = t_.opaque(32);
    }
    s.cells.resize(k_.arity() + 1);
    for (std::size_t k = 1; k <= k_.arity(); ++k) s.cells[k].assign(k_.slot(k).count, 0);
    for (int r : kCalleeSaved) callee_[r] = s.gpr[r];

    Run out;
    Path p = path(std::move(s));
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

 private:
  struct Path {
    bool done = false;
    Stop stop;
    std::map<std::pair<std::uint32_t, std::uint32_t>, TermId> outputs;
    std::size_t calls = 0;
  };

  // Runs one path to its return; splits where the run depends on data.
  Path path(State s) {
    ++paths_;
    for (;;) {
      if (steps_ >= lim_.instructions) return stopped(s.rip, "", "more than " + std::to_string(lim_.instructions) + " instructions (step bound)");
      if (t_.too_deep()) {
        return stopped(s.rip, "", "a value more than " + std::to_string(kMaxDepth) + " operations deep (depth bound)");
      }
      if (t_.size() > lim_.terms) return stopped(s.rip, "", "more than " + std::to_string(lim_.terms) + " terms (size bound)");
      const std::uint8_t* code = nullptr;
      const Segment* seg = img_.segment(s.rip, 1);
      if (seg == nullptr || !seg->exec) return stopped(s.rip, "", "jumps outside the library's code");
      code = img_.bytes(s.rip, 1);
      const std::size_t avail = static_cast<std::size_t>(seg->vaddr + seg->filesz - s.rip);
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, code, avail, &ins_, ops_))) {
        return stopped(s.rip, "", "undecodable bytes");
      }
      ++steps_;
      try {
        const std::optional<Path> end = step(s);
        if (end) return *end;
      } catch (const Split& split) {
        if (paths_ >= lim_.paths) return stopped(s.rip, text(s.rip), "more than " + std::to_string(lim_.paths) + " paths");
        State other = s;
        s.assumed[split.atom] = true;
        other.assumed[split.atom] = false;
        Path yes = path(std::move(s));
        if (!yes.done) return yes;
        Path no = path(std::move(other));
        if (!no.done) return no;
        return merge(split.atom, std::move(yes), std::move(no));
      } catch (const Refuse& r) {
        return stopped(s.rip, text(s.rip), r.why);
      }
    }
  }

  Path merge(TermId atom, Path yes, Path no) {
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

  Path stopped(std::uint64_t at, std::string instruction, std::string why) {
    Path p;
    p.stop = {at, std::move(instruction), std::move(why)};
    return p;
  }

  std::string text(std::uint64_t at) {
    char buf[256];
    ZydisFormatterFormatInstruction(&fmt_, &ins_, ops_, ins_.operand_count_visible, buf, sizeof buf, at, nullptr);
    return buf;
  }

  // ---- values ------------------------------------------------------------

  static Value data(TermId t) { return Value{Base::none, 0, 0, t}; }
  Value num(std::uint64_t v) { return data(t_.konst(v, 64)); }

  // The term under the path's assumptions, as a constant; splits when an
  // undecided comparison decides it.
  std::uint64_t concrete(State& s, TermId t) {
    const TermId u = s.assumed.empty() ? t : t_.assume(t, s.assumed);
    if (t_.is_const(u)) return t_.value(u);
    if (const TermId atom = first_atom(t_, u)) throw Split{atom};
    throw Refuse{"an address or a branch depends on the data in a way the prover cannot split"};
  }

  // ---- registers -------------------------------------------------------------

  struct RegRef {
    int index;  // 0..15
    int width;  // bits
    bool xmm;
  };

  RegRef reg(ZydisRegister r) {
    switch (r) {
      case ZYDIS_REGISTER_AH: case ZYDIS_REGISTER_BH: case ZYDIS_REGISTER_CH: case ZYDIS_REGISTER_DH:
        throw Refuse{"high-byte registers are outside the set the prover knows"};
      default: break;
    }
    const ZydisRegisterClass cls = ZydisRegisterGetClass(r);
    if (cls == ZYDIS_REGCLASS_XMM) return {ZydisRegisterGetId(r), 128, true};
    if (cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
        cls == ZYDIS_REGCLASS_GPR64) {
      const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
      return {ZydisRegisterGetId(big), static_cast<int>(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, r)), false};
    }
    if (cls == ZYDIS_REGCLASS_YMM || cls == ZYDIS_REGCLASS_ZMM) throw Refuse{"AVX registers"};
    throw Refuse{"register class outside the set the prover knows"};
  }

  // A general register's value at `width` bits: pointers only whole.
  Value get(const State& s, RegRef r) {
    const Value& v = s.gpr[r.index];
    if (r.width == 64) return v;
    if (v.base != Base::none) throw Refuse{"a pointer is cut to " + std::to_string(r.width) + " bits"};
    return data(t_.trunc(v.t, r.width));
  }

  void set(State& s, RegRef r, const Value& v) {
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
    const Value old = s.gpr[r.index];
    if (old.base != Base::none) throw Refuse{"part of a pointer register is overwritten"};
    const std::uint64_t keep = ~((1ull << r.width) - 1);
    s.gpr[r.index] = data(t_.bor(t_.band(old.t, t_.konst(keep, 64)), t_.zext(low, 64)));
  }

  // ---- memory --------------------------------------------------------------

  struct Addr {
    Base base;
    std::uint32_t slot;
    std::int64_t off;
  };

  std::string slot_name(std::uint32_t k) { return std::string(k_.slot(k).name) + " (slot " + std::to_string(k) + ")"; }

  Addr address(State& s, const ZydisDecodedOperand& op, std::uint64_t rip) {
    const auto& m = op.mem;
    if (m.segment != ZYDIS_REGISTER_NONE && m.segment != ZYDIS_REGISTER_DS && m.segment != ZYDIS_REGISTER_SS &&
        m.segment != ZYDIS_REGISTER_ES && m.segment != ZYDIS_REGISTER_CS) {
      throw Refuse{"segment-relative address (thread-local or other hidden state)"};
    }
    const std::int64_t disp = m.disp.has_displacement ? m.disp.value : 0;
    if (m.base == ZYDIS_REGISTER_RIP) {
      return {Base::image, 0, static_cast<std::int64_t>(rip + ins_.length) + disp};
    }
    Value sum = num(static_cast<std::uint64_t>(disp));
    auto add_in = [&](Value v, std::uint64_t scale) {
      if (v.base != Base::none) {
        if (scale != 1 || sum.base != Base::none) throw Refuse{"an address adds two pointers or scales one"};
        const std::uint64_t k = concrete(s, sum.t);
        v.off += static_cast<std::int64_t>(k);
        sum = v;
        return;
      }
      const std::uint64_t k = concrete(s, v.t) * scale;
      if (sum.base != Base::none) {
        sum.off += static_cast<std::int64_t>(k);
      } else {
        sum = num(concrete(s, sum.t) + k);
      }
    };
    if (m.base != ZYDIS_REGISTER_NONE) add_in(get(s, reg(m.base)), 1);
    if (m.index != ZYDIS_REGISTER_NONE) add_in(get(s, reg(m.index)), m.scale);
    if (sum.base == Base::none) throw Refuse{"an absolute address " + hex(concrete(s, sum.t))};
    return {sum.base, sum.slot, sum.off};
  }

  bool needs_alignment() const {
    switch (ins_.mnemonic) {
      case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVUPD: case ZYDIS_MNEMONIC_MOVDQU:
      case ZYDIS_MNEMONIC_LDDQU: return false;
      default: return true;
    }
  }

  // Checks one access and returns the range of cells of a slot it covers.
  void check_slot(const Addr& a, int bytes, bool write, bool aligned) {
    const catalog::Slot& sl = k_.slot(a.slot);
    const std::int64_t es = static_cast<std::int64_t>(sl.element_size());
    const std::int64_t size = static_cast<std::int64_t>(sl.bytes());
    const std::string what = std::string(write ? "writes" : "reads") + " bytes " + std::to_string(a.off) + ".." +
                             std::to_string(a.off + bytes - 1) + " of " + slot_name(a.slot);
    if (a.off < 0 || a.off + bytes > size) {
      throw Refuse{"contract: " + what + ", outside its " + std::to_string(sl.count) + " elements"};
    }
    if (a.off % es != 0 || bytes % es != 0) throw Refuse{"contract: " + what + ", splitting an element"};
    if (write && sl.role == Role::input) throw Refuse{"contract: " + what + ", an input"};
    if (aligned && bytes == 16) {
      if (!sl.aligned) throw Refuse{"contract: " + what + " with an aligned 16-byte access; the host need not align that slot"};
      if (a.off % 16 != 0) throw Refuse{"contract: " + what + " with an aligned 16-byte access at a misaligned offset"};
    }
  }

  // The stack pointer, which must point into the stack.
  Value stack_pointer(const State& s) {
    if (s.gpr[RSP].base != Base::stack) throw Refuse{"the stack pointer no longer points into the stack"};
    return s.gpr[RSP];
  }

  void check_stack(State& s, const Addr& a, int bytes, bool aligned) {
    stack_pointer(s);
    if (a.off + bytes > 0) throw Refuse{"contract: touches the caller's stack or the return address"};
    const std::int64_t rsp = s.gpr[RSP].off;
    if (a.off < rsp - 128) throw Refuse{"reads or writes below the red zone"};
    if (aligned && bytes == 16 && ((a.off + 8) % 16 + 16) % 16 != 0) {
      throw Refuse{"aligned 16-byte stack access at a misaligned address"};
    }
  }

  // `bytes` bytes at a as 32-bit lanes (bytes a multiple of 4), or one
  // value of 1, 2 or 8 bytes in lanes[0].
  std::vector<TermId> load(State& s, const Addr& a, int bytes, bool aligned) {
    std::vector<TermId> out;
    switch (a.base) {
      case Base::args:
        throw Refuse{"reads the argument array other than as a slot pointer"};
      case Base::slot: {
        check_slot(a, bytes, false, aligned);
        const catalog::Slot& sl = k_.slot(a.slot);
        const int es = static_cast<int>(sl.element_size());
        for (int i = 0; i < bytes / es; ++i) {
          const auto e = static_cast<std::uint32_t>(a.off / es + i);
          TermId& cell = s.cells[a.slot][e];
          if (cell == 0) {
            // Never written on this path: an input's own value, or for an
            // output whatever the host left there.
            cell = sl.role == Role::output ? t_.opaque(es * 8) : t_.input(a.slot, e, es * 8);
          }
          out.push_back(cell);
        }
        return out;
      }
      case Base::stack: {
        check_stack(s, a, bytes, aligned);
        if (bytes % 4 != 0) throw Refuse{"a stack access of " + std::to_string(bytes) + " bytes"};
        for (int i = 0; i < bytes / 4; ++i) {
          auto it = s.stack.find(a.off + 4 * i);
          if (it == s.stack.end() || it->second.size != 4) throw Refuse{"reads a stack word it did not write as a lane"};
          out.push_back(it->second.v.t);
        }
        return out;
      }
      case Base::image: {
        const std::uint64_t addr = static_cast<std::uint64_t>(a.off);
        const Segment* seg = img_.segment(addr, static_cast<std::uint64_t>(bytes));
        if (seg == nullptr) throw Refuse{"reads " + hex(addr) + ", outside the library's file bytes"};
        if (seg->write) throw Refuse{"reads writable data at " + hex(addr)};
        if (aligned && bytes == 16 && addr % 16 != 0) throw Refuse{"aligned 16-byte read of misaligned data"};
        const std::uint8_t* p = img_.bytes(addr, static_cast<std::uint64_t>(bytes));
        if (bytes < 4) {
          std::uint64_t v = 0;
          std::memcpy(&v, p, static_cast<std::size_t>(bytes));
          out.push_back(t_.konst(v, bytes * 8));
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

  void store(State& s, const Addr& a, const std::vector<TermId>& lanes, int bytes, bool aligned) {
    switch (a.base) {
      case Base::args: throw Refuse{"contract: writes the argument array"};
      case Base::image: throw Refuse{"writes the library's own data"};
      case Base::slot: {
        check_slot(a, bytes, true, aligned);
        const int es = static_cast<int>(k_.slot(a.slot).element_size());
        const int n = bytes / es;
        for (int i = 0; i < n; ++i) {
          TermId v = lanes[static_cast<std::size_t>(i * es / 4)];
          if (es == 1) v = t_.trunc(lanes[0], 8);
          s.cells[a.slot][static_cast<std::size_t>(a.off / es + i)] = v;
        }
        return;
      }
      case Base::stack: {
        check_stack(s, a, bytes, aligned);
        if (bytes % 4 != 0) throw Refuse{"a stack write of " + std::to_string(bytes) + " bytes"};
        for (int i = 0; i < bytes / 4; ++i) s.stack[a.off + 4 * i] = {4, data(lanes[static_cast<std::size_t>(i)])};
        return;
      }
      case Base::none: break;
    }
    throw Refuse{"unknown address"};
  }

  // A general-register-sized value from memory (1, 2, 4 or 8 bytes).
  Value load_value(State& s, const Addr& a, int bytes) {
    if (a.base == Base::args) {
      if (bytes != 8 || a.off % 8 != 0) throw Refuse{"contract: reads part of a slot pointer"};
      const std::int64_t k = a.off / 8;
      if (k == 0) throw Refuse{"contract: reads slot 0, the host's context slot"};
      if (k < 0 || static_cast<std::size_t>(k) > k_.arity()) {
        throw Refuse{"contract: reads slot " + std::to_string(k) + " of an argument array of " +
                     std::to_string(k_.arity()) + " slots"};
      }
      return Value{Base::slot, static_cast<std::uint32_t>(k), 0};
    }
    if (a.base == Base::stack && bytes == 8) {
      check_stack(s, a, 8, false);
      auto it = s.stack.find(a.off);
      if (it == s.stack.end() || it->second.size != 8) throw Refuse{"reads a stack word it did not write"};
      return it->second.v;
    }
    if (a.base == Base::slot && k_.slot(a.slot).element_size() == 1 && bytes != 1) {
      throw Refuse{"reads several bool elements at once"};
    }
    const std::vector<TermId> lanes = load(s, a, bytes, false);
    if (bytes <= 4) return data(t_.zext(lanes[0], 64));
    return data(t_.bor(t_.zext(lanes[0], 64), t_.shl(t_.zext(lanes[1], 64), 32)));
  }

  void store_value(State& s, const Addr& a, const Value& v, int bytes) {
    if (a.base == Base::stack && bytes == 8) {
      check_stack(s, a, 8, false);
      s.stack[a.off] = {8, v};
      s.stack.erase(a.off + 4);
      return;
    }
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

  // ---- operands ----------------------------------------------------------------

  const ZydisDecodedOperand& op(int i) { return ops_[i]; }
  int bytes(int i) { return ops_[i].size / 8; }

  // An integer operand (register, memory or immediate) at its width.
  Value read_int(State& s, int i) {
    const auto& o = op(i);
    switch (o.type) {
      case ZYDIS_OPERAND_TYPE_REGISTER: {
        const RegRef r = reg(o.reg.value);
        if (r.xmm) throw Refuse{"an xmm register where an integer was expected"};
        return get(s, r);
      }
      case ZYDIS_OPERAND_TYPE_MEMORY: {
        const Value v = load_value(s, address(s, o, s.rip), bytes(i));
        if (v.base != Base::none) return v;
        return data(t_.trunc(v.t, o.size));
      }
      case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        // Zydis gives the immediate sign-extended to 64 bits, as the
        // instruction extends it to its operand size.
        return data(t_.konst(o.imm.value.u, 64));
      default: break;
    }
    throw Refuse{"operand kind outside the set the prover knows"};
  }

  void write_int(State& s, int i, const Value& v) {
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
  std::array<TermId, 4> read_xmm(State& s, int i, int size = 16) {
    const auto& o = op(i);
    if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      const RegRef r = reg(o.reg.value);
      if (!r.xmm) throw Refuse{"a general register where an xmm register was expected"};
      return {s.xmm[r.index][0], s.xmm[r.index][1], s.xmm[r.index][2], s.xmm[r.index][3]};
    }
    if (o.type == ZYDIS_OPERAND_TYPE_MEMORY) {
      const std::vector<TermId> l = load(s, address(s, o, s.rip), size, size == 16 && needs_alignment());
      std::array<TermId, 4> out{};
      for (int j = 0; j < 4; ++j) out[j] = j < static_cast<int>(l.size()) ? l[j] : t_.f32(0);
      return out;
    }
    throw Refuse{"operand kind outside the set the prover knows"};
  }

  int xmm_index(int i) {
    const auto& o = op(i);
    if (o.type != ZYDIS_OPERAND_TYPE_REGISTER) throw Refuse{"expected an xmm register"};
    const RegRef r = reg(o.reg.value);
    if (!r.xmm) throw Refuse{"expected an xmm register"};
    return r.index;
  }

  void write_xmm(State& s, int i, const std::array<TermId, 4>& v, int size = 16) {
    const auto& o = op(i);
    if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      const int x = xmm_index(i);
      for (int j = 0; j < size / 4; ++j) s.xmm[x][j] = v[j];
      return;
    }
    if (o.type == ZYDIS_OPERAND_TYPE_MEMORY) {
      store(s, address(s, o, s.rip), {v.begin(), v.begin() + size / 4}, size, size == 16 && needs_alignment());
      return;
    }
    throw Refuse{"operand kind outside the set the prover knows"};
  }

  // ---- flags and conditions ----------------------------------------------------

  // Integer operands compared: pointers to the same base compare by offset.
  std::pair<TermId, TermId> comparable(const Value& a, const Value& b, int width) {
    if (a.base == Base::none && b.base == Base::none) return {t_.trunc(a.t, width), t_.trunc(b.t, width)};
    if (a.base != b.base || a.slot != b.slot || width != 64) throw Refuse{"compares pointers of different buffers"};
    return {t_.konst(static_cast<std::uint64_t>(a.off), 64), t_.konst(static_cast<std::uint64_t>(b.off), 64)};
  }

  TermId cond(State& s, Cc c) {
    const Flags& f = s.flags;
    switch (f.kind) {
      case Flags::none: throw Refuse{"uses flags that no instruction the prover followed has set"};
      case Flags::fcmp: {
        // comiss/ucomiss x, y: unordered ZF=PF=CF=1; x < y CF=1; x == y
        // ZF=1; x > y none; OF=SF=0.
        const TermId x = f.x, y = f.y;
        const TermId zf = t_.lor(t_.feq(x, y), t_.fun(x, y));
        const TermId cf = t_.lnot(t_.fle(y, x));
        switch (c) {
          case Cc::a: return t_.flt(y, x);
          case Cc::ae: return t_.fle(y, x);
          case Cc::b: return cf;
          case Cc::be: return t_.lnot(t_.flt(y, x));
          case Cc::e: return zf;
          case Cc::ne: return t_.lnot(zf);
          case Cc::p: return t_.fun(x, y);
          case Cc::np: return t_.lnot(t_.fun(x, y));
          case Cc::o: case Cc::s: case Cc::l: return t_.truth(false);
          case Cc::no: case Cc::ns: case Cc::ge: return t_.truth(true);
          case Cc::le: return zf;
          case Cc::g: return t_.lnot(zf);
        }
        break;
      }
      default: {
        const int w = f.width;
        const TermId r = f.r.base == Base::none ? t_.trunc(f.r.t, w) : 0;
        if (f.kind == Flags::sub) {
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
        if (r != 0) {
          const TermId zero = t_.konst(0, w);
          switch (c) {
            case Cc::e: return t_.ieq(r, zero);
            case Cc::ne: return t_.lnot(t_.ieq(r, zero));
            case Cc::s: return t_.islt(r, zero);
            case Cc::ns: return t_.lnot(t_.islt(r, zero));
            default: break;
          }
          if (f.kind == Flags::logic) {  // CF = OF = 0
            switch (c) {
              case Cc::b: case Cc::o: return t_.truth(false);
              case Cc::ae: case Cc::no: return t_.truth(true);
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

  // The truth of a condition on this path, splitting when data decides it.
  bool decide(State& s, TermId p) { return concrete(s, p) != 0; }

  // ---- arithmetic on general registers ------------------------------------------

  Value int_op(ZydisMnemonic m, const Value& a, const Value& b, int width) {
    const bool pa = a.base != Base::none, pb = b.base != Base::none;
    if (pa || pb) {
      if (width != 64) throw Refuse{"pointer arithmetic below 64 bits"};
      if (m == ZYDIS_MNEMONIC_ADD && pa != pb) {
        Value p = pa ? a : b;
        const Value& d = pa ? b : a;
        if (!t_.is_const(d.t)) throw Refuse{"a pointer moved by a data-dependent amount"};
        p.off += static_cast<std::int64_t>(t_.value(d.t));
        return p;
      }
      if (m == ZYDIS_MNEMONIC_SUB && pa && !pb) {
        if (!t_.is_const(b.t)) throw Refuse{"a pointer moved by a data-dependent amount"};
        Value p = a;
        p.off -= static_cast<std::int64_t>(t_.value(b.t));
        return p;
      }
      if ((m == ZYDIS_MNEMONIC_SUB || m == ZYDIS_MNEMONIC_CMP) && pa && pb && a.base == b.base && a.slot == b.slot) {
        return num(static_cast<std::uint64_t>(a.off - b.off));
      }
      throw Refuse{"pointer arithmetic the prover does not follow"};
    }
    const TermId x = t_.trunc(a.t, width), y = t_.trunc(b.t, width);
    TermId r;
    switch (m) {
      case ZYDIS_MNEMONIC_ADD: r = t_.add(x, y); break;
      case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_CMP: r = t_.sub(x, y); break;
      case ZYDIS_MNEMONIC_AND: case ZYDIS_MNEMONIC_TEST: r = t_.band(x, y); break;
      case ZYDIS_MNEMONIC_OR: r = t_.bor(x, y); break;
      case ZYDIS_MNEMONIC_XOR: r = t_.bxor(x, y); break;
      case ZYDIS_MNEMONIC_IMUL: r = t_.mul(x, y); break;
      default: throw Refuse{"integer operation outside the set the prover knows"};
    }
    return data(r);
  }

  // ---- the instructions ------------------------------------------------------------

  std::optional<Path> step(State& s) {
    const ZydisMnemonic m = ins_.mnemonic;
    const std::uint64_t next = s.rip + ins_.length;
    if (ins_.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY) {
      throw Refuse{"not a legacy encoding (VEX, EVEX or other): outside baseline SSE2"};
    }
    if (ins_.attributes & (ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) {
      if (m != ZYDIS_MNEMONIC_RET) throw Refuse{"a lock or rep prefix"};
    }
    const int n = ins_.operand_count_visible;
    auto two = [&](auto f) {  // elementwise over lanes: dst = f(dst, src)
      const auto b = read_xmm(s, 1);
      const auto a = read_xmm(s, 0);
      std::array<TermId, 4> r;
      for (int j = 0; j < 4; ++j) r[j] = f(a[j], b[j]);
      write_xmm(s, 0, r);
    };
    auto scalar = [&](auto f) {  // lane 0 only: dst0 = f(dst0, src0)
      const auto b = read_xmm(s, 1, 4);
      auto a = read_xmm(s, 0);
      a[0] = f(a[0], b[0]);
      write_xmm(s, 0, a);
    };
    auto cmp_pred = [&](std::uint64_t imm, TermId a, TermId b) -> TermId {
      switch (imm & 7) {
        case 0: return t_.feq(a, b);
        case 1: return t_.flt(a, b);
        case 2: return t_.fle(a, b);
        case 3: return t_.fun(a, b);
        case 4: return t_.lnot(t_.feq(a, b));
        case 5: return t_.lnot(t_.flt(a, b));
        case 6: return t_.lnot(t_.fle(a, b));
        default: return t_.lnot(t_.fun(a, b));
      }
    };
    auto mask = [&](TermId p) { return t_.select(p, t_.f32(0xFFFFFFFF), t_.f32(0)); };
    auto same_regs = [&]() {
      return op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && op(1).type == ZYDIS_OPERAND_TYPE_REGISTER &&
             op(0).reg.value == op(1).reg.value;
    };

    switch (m) {
      case ZYDIS_MNEMONIC_NOP:
      case ZYDIS_MNEMONIC_ENDBR64:
        break;

      // ---- integer moves and arithmetic ----
      case ZYDIS_MNEMONIC_MOV: {
        if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY && op(1).type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
          const Value v = data(t_.konst(op(1).imm.value.u, op(0).size));
          write_int(s, 0, v);
          break;
        }
        write_int(s, 0, read_int(s, 1));
        break;
      }
      case ZYDIS_MNEMONIC_MOVZX: case ZYDIS_MNEMONIC_MOVSX: case ZYDIS_MNEMONIC_MOVSXD: {
        const Value v = read_int(s, 1);
        if (v.base != Base::none) throw Refuse{"extends a pointer"};
        const TermId x = t_.trunc(v.t, op(1).size);
        write_int(s, 0, data(m == ZYDIS_MNEMONIC_MOVZX ? t_.zext(x, 64) : t_.sext(x, 64)));
        break;
      }
      case ZYDIS_MNEMONIC_CDQE: {
        const Value v = get(s, {RAX, 32, false});
        s.gpr[RAX] = data(t_.sext(v.t, 64));
        break;
      }
      case ZYDIS_MNEMONIC_LEA: {
        const auto& mo = op(1).mem;
        const bool base_ptr = mo.base == ZYDIS_REGISTER_RIP ||
                              (mo.base != ZYDIS_REGISTER_NONE && s.gpr[reg(mo.base).index].base != Base::none);
        const bool index_ptr = mo.index != ZYDIS_REGISTER_NONE && s.gpr[reg(mo.index).index].base != Base::none;
        if (base_ptr || index_ptr) {
          const Addr a = address(s, op(1), s.rip);
          write_int(s, 0, Value{a.base, a.slot, a.off});
          break;
        }
        // Arithmetic on data: base + index * scale + disp.
        TermId r = t_.konst(static_cast<std::uint64_t>(mo.disp.has_displacement ? mo.disp.value : 0), 64);
        if (mo.base != ZYDIS_REGISTER_NONE) r = t_.add(r, s.gpr[reg(mo.base).index].t);
        if (mo.index != ZYDIS_REGISTER_NONE) r = t_.add(r, t_.mul(s.gpr[reg(mo.index).index].t, t_.konst(mo.scale, 64)));
        write_int(s, 0, data(r));
        break;
      }
      case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_AND:
      case ZYDIS_MNEMONIC_OR: case ZYDIS_MNEMONIC_XOR: case ZYDIS_MNEMONIC_CMP:
      case ZYDIS_MNEMONIC_TEST: {
        const int w = op(0).size;
        Value r;
        Value a, b;
        if (m == ZYDIS_MNEMONIC_XOR && same_regs()) {
          a = b = r = data(t_.konst(0, w));
        } else {
          b = read_int(s, 1);
          if (b.base == Base::none) b = data(t_.sext(t_.trunc(b.t, op(1).size), w));
          a = read_int(s, 0);
          r = int_op(m, a, b, w);
        }
        Flags f;
        f.kind = (m == ZYDIS_MNEMONIC_SUB || m == ZYDIS_MNEMONIC_CMP) ? Flags::sub
                 : m == ZYDIS_MNEMONIC_ADD                           ? Flags::add
                                                                     : Flags::logic;
        f.width = w;
        f.a = a;
        f.b = b;
        f.r = r;
        if (m != ZYDIS_MNEMONIC_CMP && m != ZYDIS_MNEMONIC_TEST) write_int(s, 0, r);
        s.flags = f;
        break;
      }
      case ZYDIS_MNEMONIC_INC: case ZYDIS_MNEMONIC_DEC: {
        const int w = op(0).size;
        const Value a = read_int(s, 0);
        const Value r = int_op(m == ZYDIS_MNEMONIC_INC ? ZYDIS_MNEMONIC_ADD : ZYDIS_MNEMONIC_SUB, a,
                               data(t_.konst(1, w)), w);
        write_int(s, 0, r);
        // Only ZF and SF are modelled after inc and dec (CF stays as it was).
        s.flags = Flags{};
        s.flags.kind = Flags::add;
        s.flags.width = w;
        s.flags.r = r;
        break;
      }
      case ZYDIS_MNEMONIC_IMUL: {
        if (n != 3) throw Refuse{"imul form outside the set the prover knows"};
        const int w = op(0).size;
        const Value a = read_int(s, 1);
        const Value b = read_int(s, 2);
        write_int(s, 0, int_op(m, a, data(t_.sext(t_.trunc(b.t, op(2).size), w)), w));
        s.flags = Flags{};
        break;
      }
      case ZYDIS_MNEMONIC_SHL: case ZYDIS_MNEMONIC_SHR: case ZYDIS_MNEMONIC_SAR: {
        const int w = op(0).size;
        const Value a = read_int(s, 0);
        const Value c = read_int(s, 1);
        if (a.base != Base::none || !t_.is_const(c.t)) throw Refuse{"a shift of a pointer or by a variable amount"};
        const unsigned k = static_cast<unsigned>(t_.value(c.t) & (w == 64 ? 63 : 31));
        const TermId x = t_.trunc(a.t, w);
        const TermId r = m == ZYDIS_MNEMONIC_SHL ? t_.shl(x, k) : m == ZYDIS_MNEMONIC_SHR ? t_.shr(x, k) : t_.sar(x, k);
        write_int(s, 0, data(r));
        s.flags = Flags{};
        break;
      }
      case ZYDIS_MNEMONIC_PUSH: {
        const Value v = read_int(s, 0);
        if (op(0).size != 64) throw Refuse{"a push of other than 8 bytes"};
        Value sp = stack_pointer(s);
        sp.off -= 8;
        store_value(s, {Base::stack, 0, sp.off}, v, 8);
        s.gpr[RSP] = sp;
        break;
      }
      case ZYDIS_MNEMONIC_POP: {
        Value sp = stack_pointer(s);
        const Value v = load_value(s, {Base::stack, 0, sp.off}, 8);
        sp.off += 8;
        s.gpr[RSP] = sp;
        write_int(s, 0, v);
        break;
      }
      case ZYDIS_MNEMONIC_SETO: case ZYDIS_MNEMONIC_SETNO: case ZYDIS_MNEMONIC_SETB: case ZYDIS_MNEMONIC_SETNB:
      case ZYDIS_MNEMONIC_SETZ: case ZYDIS_MNEMONIC_SETNZ: case ZYDIS_MNEMONIC_SETBE: case ZYDIS_MNEMONIC_SETNBE:
      case ZYDIS_MNEMONIC_SETS: case ZYDIS_MNEMONIC_SETNS: case ZYDIS_MNEMONIC_SETP: case ZYDIS_MNEMONIC_SETNP:
      case ZYDIS_MNEMONIC_SETL: case ZYDIS_MNEMONIC_SETNL: case ZYDIS_MNEMONIC_SETLE: case ZYDIS_MNEMONIC_SETNLE: {
        const TermId p = cond(s, *condition(m));
        write_int(s, 0, data(t_.select(p, t_.konst(1, 8), t_.konst(0, 8))));
        break;
      }
      case ZYDIS_MNEMONIC_CMOVO: case ZYDIS_MNEMONIC_CMOVNO: case ZYDIS_MNEMONIC_CMOVB: case ZYDIS_MNEMONIC_CMOVNB:
      case ZYDIS_MNEMONIC_CMOVZ: case ZYDIS_MNEMONIC_CMOVNZ: case ZYDIS_MNEMONIC_CMOVBE: case ZYDIS_MNEMONIC_CMOVNBE:
      case ZYDIS_MNEMONIC_CMOVS: case ZYDIS_MNEMONIC_CMOVNS: case ZYDIS_MNEMONIC_CMOVP: case ZYDIS_MNEMONIC_CMOVNP:
      case ZYDIS_MNEMONIC_CMOVL: case ZYDIS_MNEMONIC_CMOVNL: case ZYDIS_MNEMONIC_CMOVLE: case ZYDIS_MNEMONIC_CMOVNLE: {
        const TermId p = cond(s, *condition(m));
        const Value src = read_int(s, 1);
        const Value dst = read_int(s, 0);
        if (src.base == Base::none && dst.base == Base::none) {
          write_int(s, 0, data(t_.select(p, src.t, dst.t)));
        } else {
          write_int(s, 0, decide(s, p) ? src : dst);
        }
        break;
      }
      case ZYDIS_MNEMONIC_JO: case ZYDIS_MNEMONIC_JNO: case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JNB:
      case ZYDIS_MNEMONIC_JZ: case ZYDIS_MNEMONIC_JNZ: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_JNBE:
      case ZYDIS_MNEMONIC_JS: case ZYDIS_MNEMONIC_JNS: case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_JNP:
      case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_JNL: case ZYDIS_MNEMONIC_JLE: case ZYDIS_MNEMONIC_JNLE: {
        if (op(0).type != ZYDIS_OPERAND_TYPE_IMMEDIATE) throw Refuse{"an indirect branch"};
        const bool taken = decide(s, cond(s, *condition(m)));
        s.rip = taken ? next + op(0).imm.value.u : next;
        return std::nullopt;
      }
      case ZYDIS_MNEMONIC_JMP: {
        if (op(0).type != ZYDIS_OPERAND_TYPE_IMMEDIATE) throw Refuse{"an indirect jump"};
        s.rip = next + op(0).imm.value.u;
        return std::nullopt;
      }
      case ZYDIS_MNEMONIC_CALL:
        if (local_call(s, next)) return std::nullopt;
        maths_call(s, next);
        break;
      case ZYDIS_MNEMONIC_RET: {
        // From a function of the library's own: back to its caller.
        const Value sp = s.gpr[RSP];
        if (sp.base == Base::stack && sp.off < 0) {
          auto it = s.stack.find(sp.off);
          if (it != s.stack.end() && it->second.size == 8 && it->second.v.base == Base::image &&
              it->second.v.slot == kReturnMark) {
            s.rip = static_cast<std::uint64_t>(it->second.v.off);
            s.stack.erase(it);
            s.gpr[RSP].off += 8;
            return std::nullopt;
          }
        }
        return finish(s);
      }
      case ZYDIS_MNEMONIC_FWAIT:
        // Waits for pending x87 exceptions: none in the default
        // environment, and it changes no register or memory (clang emits
        // it between strict floating-point operations).
        break;

      // ---- vector moves ----
      case ZYDIS_MNEMONIC_MOVAPS: case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVAPD:
      case ZYDIS_MNEMONIC_MOVUPD: case ZYDIS_MNEMONIC_MOVDQA: case ZYDIS_MNEMONIC_MOVDQU:
        write_xmm(s, 0, read_xmm(s, 1));
        break;
      case ZYDIS_MNEMONIC_MOVSS: {
        if (op(1).type == ZYDIS_OPERAND_TYPE_MEMORY) {
          write_xmm(s, 0, read_xmm(s, 1, 4));  // upper lanes zeroed
        } else if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
          write_xmm(s, 0, read_xmm(s, 1), 4);
        } else {
          const auto b = read_xmm(s, 1);
          auto a = read_xmm(s, 0);
          a[0] = b[0];
          write_xmm(s, 0, a);
        }
        break;
      }
      case ZYDIS_MNEMONIC_MOVSD: case ZYDIS_MNEMONIC_MOVQ: {
        // 64-bit moves of two lanes (bits, no arithmetic).
        const bool gpr0 = op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && !reg(op(0).reg.value).xmm;
        const bool gpr1 = op(1).type == ZYDIS_OPERAND_TYPE_REGISTER && !reg(op(1).reg.value).xmm;
        if (gpr1) {
          const Value v = read_int(s, 1);
          if (v.base != Base::none) throw Refuse{"a pointer moved into an xmm register"};
          write_xmm(s, 0, {t_.trunc(v.t, 32), t_.trunc(t_.shr(v.t, 32), 32), t_.f32(0), t_.f32(0)});
        } else if (gpr0) {
          const auto v = read_xmm(s, 1);
          write_int(s, 0, data(t_.bor(t_.zext(v[0], 64), t_.shl(t_.zext(v[1], 64), 32))));
        } else if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
          write_xmm(s, 0, read_xmm(s, 1), 8);
        } else if (op(1).type == ZYDIS_OPERAND_TYPE_MEMORY || m == ZYDIS_MNEMONIC_MOVQ) {
          auto v = read_xmm(s, 1, 8);
          v[2] = v[3] = t_.f32(0);
          write_xmm(s, 0, v);
        } else {  // movsd xmm, xmm: low two lanes
          const auto b = read_xmm(s, 1);
          auto a = read_xmm(s, 0);
          a[0] = b[0];
          a[1] = b[1];
          write_xmm(s, 0, a);
        }
        break;
      }
      case ZYDIS_MNEMONIC_MOVD: {
        if (op(0).type == ZYDIS_OPERAND_TYPE_REGISTER && reg(op(0).reg.value).xmm) {
          const Value v = read_int(s, 1);
          if (v.base != Base::none) throw Refuse{"a pointer moved into an xmm register"};
          write_xmm(s, 0, {t_.trunc(v.t, 32), t_.f32(0), t_.f32(0), t_.f32(0)});
        } else {
          const auto v = read_xmm(s, 1);
          if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
            store(s, address(s, op(0), s.rip), {v[0]}, 4, false);
          } else {
            write_int(s, 0, data(t_.zext(v[0], 64)));
          }
        }
        break;
      }
      case ZYDIS_MNEMONIC_MOVLPS: case ZYDIS_MNEMONIC_MOVHPS: case ZYDIS_MNEMONIC_MOVLPD: case ZYDIS_MNEMONIC_MOVHPD: {
        const bool high = m == ZYDIS_MNEMONIC_MOVHPS || m == ZYDIS_MNEMONIC_MOVHPD;
        if (op(0).type == ZYDIS_OPERAND_TYPE_MEMORY) {
          const auto v = read_xmm(s, 1);
          store(s, address(s, op(0), s.rip), {v[high ? 2 : 0], v[high ? 3 : 1]}, 8, false);
        } else {
          const auto b = read_xmm(s, 1, 8);
          auto a = read_xmm(s, 0);
          a[high ? 2 : 0] = b[0];
          a[high ? 3 : 1] = b[1];
          write_xmm(s, 0, a);
        }
        break;
      }
      case ZYDIS_MNEMONIC_MOVLHPS: {
        const auto b = read_xmm(s, 1);
        auto a = read_xmm(s, 0);
        a[2] = b[0];
        a[3] = b[1];
        write_xmm(s, 0, a);
        break;
      }
      case ZYDIS_MNEMONIC_MOVHLPS: {
        const auto b = read_xmm(s, 1);
        auto a = read_xmm(s, 0);
        a[0] = b[2];
        a[1] = b[3];
        write_xmm(s, 0, a);
        break;
      }
      case ZYDIS_MNEMONIC_UNPCKLPS: case ZYDIS_MNEMONIC_PUNPCKLDQ: {
        const auto b = read_xmm(s, 1);
        const auto a = read_xmm(s, 0);
        write_xmm(s, 0, {a[0], b[0], a[1], b[1]});
        break;
      }
      case ZYDIS_MNEMONIC_UNPCKHPS: case ZYDIS_MNEMONIC_PUNPCKHDQ: {
        const auto b = read_xmm(s, 1);
        const auto a = read_xmm(s, 0);
        write_xmm(s, 0, {a[2], b[2], a[3], b[3]});
        break;
      }
      case ZYDIS_MNEMONIC_UNPCKLPD: case ZYDIS_MNEMONIC_PUNPCKLQDQ: {
        const auto b = read_xmm(s, 1);
        const auto a = read_xmm(s, 0);
        write_xmm(s, 0, {a[0], a[1], b[0], b[1]});
        break;
      }
      case ZYDIS_MNEMONIC_UNPCKHPD: case ZYDIS_MNEMONIC_PUNPCKHQDQ: {
        const auto b = read_xmm(s, 1);
        const auto a = read_xmm(s, 0);
        write_xmm(s, 0, {a[2], a[3], b[2], b[3]});
        break;
      }
      case ZYDIS_MNEMONIC_SHUFPS: {
        const std::uint64_t imm = op(2).imm.value.u;
        const auto b = read_xmm(s, 1);
        const auto a = read_xmm(s, 0);
        write_xmm(s, 0, {a[imm & 3], a[(imm >> 2) & 3], b[(imm >> 4) & 3], b[(imm >> 6) & 3]});
        break;
      }
      case ZYDIS_MNEMONIC_PSHUFD: {
        const std::uint64_t imm = op(2).imm.value.u;
        const auto b = read_xmm(s, 1);
        write_xmm(s, 0, {b[imm & 3], b[(imm >> 2) & 3], b[(imm >> 4) & 3], b[(imm >> 6) & 3]});
        break;
      }

      // ---- vector arithmetic ----
      case ZYDIS_MNEMONIC_ADDPS: two([&](TermId a, TermId b) { return t_.fadd(a, b); }); break;
      case ZYDIS_MNEMONIC_SUBPS: two([&](TermId a, TermId b) { return t_.fsub(a, b); }); break;
      case ZYDIS_MNEMONIC_MULPS: two([&](TermId a, TermId b) { return t_.fmul(a, b); }); break;
      case ZYDIS_MNEMONIC_DIVPS: two([&](TermId a, TermId b) { return t_.fdiv(a, b); }); break;
      case ZYDIS_MNEMONIC_MAXPS: two([&](TermId a, TermId b) { return t_.fmax(a, b); }); break;
      case ZYDIS_MNEMONIC_MINPS: two([&](TermId a, TermId b) { return t_.fmin(a, b); }); break;
      case ZYDIS_MNEMONIC_SQRTPS: {
        const auto b = read_xmm(s, 1);
        write_xmm(s, 0, {t_.fsqrt(b[0]), t_.fsqrt(b[1]), t_.fsqrt(b[2]), t_.fsqrt(b[3])});
        break;
      }
      case ZYDIS_MNEMONIC_ADDSS: scalar([&](TermId a, TermId b) { return t_.fadd(a, b); }); break;
      case ZYDIS_MNEMONIC_SUBSS: scalar([&](TermId a, TermId b) { return t_.fsub(a, b); }); break;
      case ZYDIS_MNEMONIC_MULSS: scalar([&](TermId a, TermId b) { return t_.fmul(a, b); }); break;
      case ZYDIS_MNEMONIC_DIVSS: scalar([&](TermId a, TermId b) { return t_.fdiv(a, b); }); break;
      case ZYDIS_MNEMONIC_MAXSS: scalar([&](TermId a, TermId b) { return t_.fmax(a, b); }); break;
      case ZYDIS_MNEMONIC_MINSS: scalar([&](TermId a, TermId b) { return t_.fmin(a, b); }); break;
      case ZYDIS_MNEMONIC_SQRTSS: scalar([&](TermId, TermId b) { return t_.fsqrt(b); }); break;
      case ZYDIS_MNEMONIC_CMPPS: {
        const std::uint64_t imm = op(2).imm.value.u;
        if (imm > 7) throw Refuse{"a comparison predicate above 7"};
        two([&](TermId a, TermId b) { return mask(cmp_pred(imm, a, b)); });
        break;
      }
      case ZYDIS_MNEMONIC_CMPSS: {
        const std::uint64_t imm = op(2).imm.value.u;
        if (imm > 7) throw Refuse{"a comparison predicate above 7"};
        scalar([&](TermId a, TermId b) { return mask(cmp_pred(imm, a, b)); });
        break;
      }
      case ZYDIS_MNEMONIC_ANDPS: case ZYDIS_MNEMONIC_ANDPD: case ZYDIS_MNEMONIC_PAND:
        two([&](TermId a, TermId b) { return t_.band(a, b); });
        break;
      case ZYDIS_MNEMONIC_ANDNPS: case ZYDIS_MNEMONIC_ANDNPD: case ZYDIS_MNEMONIC_PANDN:
        two([&](TermId a, TermId b) { return t_.band(t_.bxor(a, t_.f32(0xFFFFFFFF)), b); });
        break;
      case ZYDIS_MNEMONIC_ORPS: case ZYDIS_MNEMONIC_ORPD: case ZYDIS_MNEMONIC_POR:
        two([&](TermId a, TermId b) { return t_.bor(a, b); });
        break;
      case ZYDIS_MNEMONIC_XORPS: case ZYDIS_MNEMONIC_XORPD: case ZYDIS_MNEMONIC_PXOR:
        if (same_regs()) {
          write_xmm(s, 0, {t_.f32(0), t_.f32(0), t_.f32(0), t_.f32(0)});  // +0.0 in every lane
        } else {
          two([&](TermId a, TermId b) { return t_.bxor(a, b); });
        }
        break;
      case ZYDIS_MNEMONIC_PADDD: two([&](TermId a, TermId b) { return t_.add(a, b); }); break;
      case ZYDIS_MNEMONIC_PSUBD: two([&](TermId a, TermId b) { return t_.sub(a, b); }); break;
      case ZYDIS_MNEMONIC_CVTDQ2PS: {
        const auto b = read_xmm(s, 1);
        write_xmm(s, 0, {t_.itof(b[0]), t_.itof(b[1]), t_.itof(b[2]), t_.itof(b[3])});
        break;
      }
      case ZYDIS_MNEMONIC_CVTTPS2DQ: {
        const auto b = read_xmm(s, 1);
        write_xmm(s, 0, {t_.ftoi(b[0]), t_.ftoi(b[1]), t_.ftoi(b[2]), t_.ftoi(b[3])});
        break;
      }
      case ZYDIS_MNEMONIC_CVTSI2SS: {
        if (op(1).size != 32) throw Refuse{"a conversion from a 64-bit integer"};
        const Value v = read_int(s, 1);
        if (v.base != Base::none) throw Refuse{"converts a pointer"};
        auto a = read_xmm(s, 0);
        a[0] = t_.itof(t_.trunc(v.t, 32));
        write_xmm(s, 0, a);
        break;
      }
      case ZYDIS_MNEMONIC_CVTTSS2SI: {
        if (op(0).size != 32) throw Refuse{"a conversion to a 64-bit integer"};
        const auto b = read_xmm(s, 1, 4);
        write_int(s, 0, data(t_.ftoi(b[0])));
        break;
      }
      case ZYDIS_MNEMONIC_COMISS: case ZYDIS_MNEMONIC_UCOMISS: {
        const auto b = read_xmm(s, 1, 4);
        const auto a = read_xmm(s, 0);
        Flags f;
        f.kind = Flags::fcmp;
        f.x = a[0];
        f.y = b[0];
        s.flags = f;
        break;
      }
      default: {
        const char* name = ZydisMnemonicGetString(m);
        throw Refuse{std::string("instruction ") + (name ? name : "?") + " is outside the set the prover knows"};
      }
    }
    s.rip = next;
    return std::nullopt;
  }

  static constexpr std::uint32_t kReturnMark = 0x7265u;  // a return address pushed by local_call

  // A direct call of a function of the library's own (not a stub that
  // jumps through the GOT): its code is followed like the rest, with the
  // return address on the stack.
  bool local_call(State& s, std::uint64_t next) {
    const auto& o = op(0);
    if (o.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) return false;
    const std::uint64_t target = next + o.imm.value.u;
    const Segment* seg = img_.segment(target, 1);
    if (seg == nullptr || !seg->exec) throw Refuse{"calls outside the library's code"};
    ZydisDecodedInstruction first;
    ZydisDecodedOperand fops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, img_.bytes(target, 1),
                                            static_cast<std::size_t>(seg->vaddr + seg->filesz - target), &first, fops)) &&
        first.mnemonic == ZYDIS_MNEMONIC_JMP && fops[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
      return false;  // a PLT stub
    }
    Value sp = stack_pointer(s);
    sp.off -= 8;
    check_stack(s, {Base::stack, 0, sp.off}, 8, false);
    s.stack[sp.off] = {8, Value{Base::image, kReturnMark, static_cast<std::int64_t>(next)}};
    s.stack.erase(sp.off + 4);
    s.gpr[RSP] = sp;
    s.rip = target;
    return true;
  }

  // A call: only to the catalog's maths function, through a GOT slot bound
  // to it (call *slot(%rip)), or through a PLT stub that jumps through one.
  void maths_call(State& s, std::uint64_t next) {
    std::uint64_t slot = 0;
    const auto& o = op(0);
    if (o.type == ZYDIS_OPERAND_TYPE_MEMORY && o.mem.base == ZYDIS_REGISTER_RIP && o.mem.index == ZYDIS_REGISTER_NONE) {
      slot = next + static_cast<std::uint64_t>(o.mem.disp.value);
    } else if (o.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      // A stub: its first instruction must be jmp *slot(%rip).
      const std::uint64_t target = next + o.imm.value.u;
      const Segment* seg = img_.segment(target, 1);
      if (seg == nullptr || !seg->exec) throw Refuse{"calls outside the library's code"};
      ZydisDecodedInstruction stub;
      ZydisDecodedOperand sops[ZYDIS_MAX_OPERAND_COUNT];
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec_, img_.bytes(target, 1),
                                               static_cast<std::size_t>(seg->vaddr + seg->filesz - target), &stub, sops)) ||
          stub.mnemonic != ZYDIS_MNEMONIC_JMP || sops[0].type != ZYDIS_OPERAND_TYPE_MEMORY ||
          sops[0].mem.base != ZYDIS_REGISTER_RIP) {
        throw Refuse{"calls a stub that does not jump through a GOT slot"};
      }
      slot = target + stub.length + static_cast<std::uint64_t>(sops[0].mem.disp.value);
    } else {
      throw Refuse{"an indirect call through a register"};
    }
    auto it = img_.got.find(slot);
    if (it == img_.got.end()) throw Refuse{"calls through " + hex(slot) + ", which no relocation binds to a function"};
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

  // The return: the stack and the callee-saved registers as they came, eax
  // 0, and every output element written.
  std::optional<Path> finish(State& s) {
    if (!(s.gpr[RSP] == Value{Base::stack})) throw Refuse{"returns with the stack pointer moved"};
    for (int r : kCalleeSaved) {
      if (!(s.gpr[r] == callee_[r])) throw Refuse{"returns without restoring a callee-saved register"};
    }
    const TermId eax = t_.trunc(s.gpr[RAX].t, 32);
    if (s.gpr[RAX].base != Base::none || !t_.is_const(eax) || t_.value(eax) != 0) {
      throw Refuse{"returns a status that is not 0"};
    }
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
            throw Refuse{"contract: returns without writing " + std::string(sl.name) + "[" + std::to_string(i) + "]"};
          }
          v = t_.input(k, i, static_cast<int>(sl.element_size() * 8));
        }
        p.outputs[{k, i}] = v;
      }
    }
    return p;
  }

  const Image& img_;
  const catalog::Kernel& k_;
  Terms& t_;
  Limits lim_;
  ZydisDecoder dec_;
  ZydisFormatter fmt_;
  ZydisDecodedInstruction ins_;
  ZydisDecodedOperand ops_[ZYDIS_MAX_OPERAND_COUNT];
  Value callee_[16];
  std::size_t steps_ = 0, paths_ = 0;
};

}  // namespace

Run execute(const Image& image, const catalog::Kernel& kernel, Terms& terms, Limits limits) {
  return Machine(image, kernel, terms, limits).run();
}

}  // namespace kp::prover
