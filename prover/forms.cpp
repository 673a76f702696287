#include "forms.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

namespace kp::prover {

namespace {

// An operand's kind and size, as a form names it.
std::string operand_text(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand& o) {
  std::string t;
  switch (o.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      const ZydisRegister r = o.reg.value;
      const ZydisRegisterClass c = ZydisRegisterGetClass(r);
      if (r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_BH || r == ZYDIS_REGISTER_CH ||
          r == ZYDIS_REGISTER_DH) {
        t = "r8h";
      } else if (c == ZYDIS_REGCLASS_GPR8 || c == ZYDIS_REGCLASS_GPR16 || c == ZYDIS_REGCLASS_GPR32 ||
                 c == ZYDIS_REGCLASS_GPR64) {
        t = "r" + std::to_string(o.size);
      } else if (c == ZYDIS_REGCLASS_XMM) {
        t = "xmm";
      } else {
        t = "reg?";
      }
      break;
    }
    case ZYDIS_OPERAND_TYPE_MEMORY:
      t = o.mem.type == ZYDIS_MEMOP_TYPE_AGEN ? "m" : "m" + std::to_string(o.size);
      break;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      const int bits = ins.raw.imm[0].size ? ins.raw.imm[0].size : o.size;
      t = (o.imm.is_relative ? "rel" : "i") + std::to_string(bits);
      break;
    }
    default: t = "operand?";
  }
  return t;
}

}  // namespace

std::string instruction_form(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand* ops) {
  std::string f;
  auto token = [&](std::string_view t) {
    if (!f.empty()) f += ' ';
    f += t;
  };
  for (int i = 0; i < ins.raw.prefix_count; ++i) {
    const auto& p = ins.raw.prefixes[i];
    // A prefix that selects the opcode is in the mnemonic (addss, not
    // addps), except rep and repne before a string instruction, which the
    // decoder also calls mandatory: those stay in the form.
    const bool rep =
        (p.value == 0xF3 || p.value == 0xF2) &&
        (ins.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE));
    if (p.type == ZYDIS_PREFIX_TYPE_MANDATORY && !rep) continue;
    switch (p.value) {
      case 0x66: token("66"); break;
      case 0x67: token("67"); break;
      case 0xF3: token("rep"); break;
      case 0xF2: token("repne"); break;
      case 0xF0: token("lock"); break;
      case 0x2E: token("cs"); break;
      case 0x36: token("ss"); break;
      case 0x3E: token("ds"); break;
      case 0x26: token("es"); break;
      case 0x64: token("fs"); break;
      case 0x65: token("gs"); break;
      default:
        // REX: only W changes what the instruction does; R, X and B pick
        // registers, which the operands name. A REX that does not come
        // right before the opcode is ignored by the processor: named, so
        // no row has it.
        if ((p.value & 0xF0) == 0x40) {
          if (p.type == ZYDIS_PREFIX_TYPE_IGNORED) {
            token("rex(ignored)");
          } else if (p.value & 0x08) {
            token("rex.w");
          }
        } else {
          token("prefix?");
        }
    }
  }
  if (ins.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY) token("vex");
  // A far branch (lret, CB) shares its mnemonic with the near one.
  if (ins.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) token("far");
  std::string m = ZydisMnemonicGetString(ins.mnemonic) ? ZydisMnemonicGetString(ins.mnemonic) : "?";
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  token(m);
  for (int i = 0; i < ins.operand_count_visible; ++i) {
    f += i == 0 ? " " : ", ";
    f += operand_text(ins, ops[i]);
  }
  return f;
}

namespace {

// A general register or memory operand of `bits`, and the prefix that
// selects that operand size.
struct Size {
  int bits;
  const char* prefix;  // "", "66 " or "rex.w "
};
// In 64-bit mode 32 bits is the default and byte operations have their own opcodes, so neither
// needs a prefix.
constexpr Size k8{8, ""}, k16{16, "66 "}, k32{32, ""}, k64{64, "rex.w "};

// The conditions' names, in the order of Cc (the condition field).
const char* const kConditions[] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe",
                                   "s", "ns", "p", "np", "l", "nl", "le", "nle"};
static_assert(std::size(kConditions) == static_cast<std::size_t>(Cc::g) + 1);

// The lane-wise operations and the shuffles, as data.
struct Lanewise {
  const char* mnemonic;
  LaneOp op;
};
const Lanewise kLanewise[] = {
    {"addps", {4, &Terms::fadd}},
    {"subps", {4, &Terms::fsub}},
    {"mulps", {4, &Terms::fmul}},
    {"divps", {4, &Terms::fdiv}},
    {"maxps", {4, &Terms::fmax}},
    {"minps", {4, &Terms::fmin}},
    {"andps", {4, &Terms::band}},
    {"andpd", {4, &Terms::band}},
    {"pand", {4, &Terms::band}},
    {"andnps", {4, &Terms::andn}},
    {"andnpd", {4, &Terms::andn}},
    {"pandn", {4, &Terms::andn}},
    {"orps", {4, &Terms::bor}},
    {"orpd", {4, &Terms::bor}},
    {"por", {4, &Terms::bor}},
    {"paddd", {4, &Terms::add}},
    {"psubd", {4, &Terms::sub}},
    {"sqrtps", {4, nullptr, &Terms::fsqrt}},
    {"cvtdq2ps", {4, nullptr, &Terms::itof}},
    {"cvttps2dq", {4, nullptr, &Terms::ftoi}},
    {"addss", {1, &Terms::fadd}},
    {"subss", {1, &Terms::fsub}},
    {"mulss", {1, &Terms::fmul}},
    {"divss", {1, &Terms::fdiv}},
    {"maxss", {1, &Terms::fmax}},
    {"minss", {1, &Terms::fmin}},
    {"sqrtss", {1, nullptr, &Terms::fsqrt}},
};
// The integer operations, as data.
using Ptr = IntOp::Pointer;
using Sets = IntOp::Sets;
struct Integer {
  const char* mnemonic;
  IntOp op;
};
const Integer kAlu[] = {
    {"add", {&Terms::add, Ptr::add, Sets::add}},
    {"sub", {&Terms::sub, Ptr::sub, Sets::sub}},
    {"and", {&Terms::band, Ptr::refused, Sets::logic}},
    {"or", {&Terms::bor, Ptr::refused, Sets::logic}},
    {"xor", {&Terms::bxor, Ptr::refused, Sets::logic, true, true}},
    {"cmp", {&Terms::sub, Ptr::compare, Sets::sub, false}},
};
const IntOp kTest{&Terms::band, Ptr::refused, Sets::logic, false};
const IntOp kInc{&Terms::add, Ptr::add, Sets::add}, kDec{&Terms::sub, Ptr::sub, Sets::sub};
const IntOp kImul{&Terms::mul, Ptr::refused, Sets::logic};
struct Shifted {
  const char* mnemonic;
  TermId (Terms::*op)(TermId, unsigned);
};
const Shifted kShifts[] = {{"shl", &Terms::shl}, {"shr", &Terms::shr}, {"sar", &Terms::sar}};

struct Shuffled {
  const char* mnemonic;
  Shuffle shuffle;
};
// Lanes 0..3 of the destination, 4..7 of the source.
const Shuffled kShuffles[] = {
    {"unpcklps", {{0, 4, 1, 5}}},  {"punpckldq", {{0, 4, 1, 5}}},  {"unpckhps", {{2, 6, 3, 7}}},
    {"punpckhdq", {{2, 6, 3, 7}}}, {"unpcklpd", {{0, 1, 4, 5}}},   {"punpcklqdq", {{0, 1, 4, 5}}},
    {"unpckhpd", {{2, 3, 6, 7}}},  {"punpckhqdq", {{2, 3, 6, 7}}}, {"movlhps", {{0, 1, 4, 5}}},
    {"movhlps", {{6, 7, 2, 3}}},   {"shufps", {{}, true, false}},  {"pshufd", {{}, true, true}},
};

// The table under construction. Every row names what runs it: a row
// without semantics does not compile.
class Table {
 public:
  using S = Semantics;
  Table& add(S run, std::string form, bool flags = false) {
    rows_.push_back({std::move(form), run, flags});
    return *this;
  }
  // A row of `like`'s semantics and data, with its form.
  Table& add(const FormRow& like, std::string form) {
    rows_.push_back(like);
    rows_.back().form = std::move(form);
    return *this;
  }
  // Rows whose semantics are data.
  Table& add(std::string form, const LaneOp* lanes) {
    rows_.push_back({std::move(form), S::lanes, false, lanes, nullptr});
    return *this;
  }
  Table& add(std::string form, const Shuffle* shuffle) {
    rows_.push_back({std::move(form), S::shuffle, false, nullptr, shuffle});
    return *this;
  }
  // mnemonic at each size: the operand lists with N standing for the size.
  Table& sized(const FormRow& like, const std::string& mnemonic, std::initializer_list<Size> sizes,
               std::initializer_list<const char*> operands) {
    for (const Size& s : sizes) {
      for (std::string ops : operands) {
        for (std::size_t at; (at = ops.find('N')) != std::string::npos;)
          ops.replace(at, 1, std::to_string(s.bits));
        add(like, s.prefix + mnemonic + " " + ops);
      }
    }
    return *this;
  }
  Table& sized(S run, const std::string& mnemonic, std::initializer_list<Size> sizes,
               std::initializer_list<const char*> operands) {
    return sized(FormRow{"", run}, mnemonic, sizes, operands);
  }
  // A row of the members that read data from it, which the data decides.
  static FormRow of(S run, const IntOp& op) {
    FormRow r{"", run};
    r.int_op = &op;
    return r;
  }
  static FormRow on(S run, Cc cc) {
    FormRow r{"", run, true};
    r.cc = cc;
    return r;
  }
  // Every row whose member reads data from it has that data.
  std::vector<FormRow> rows() && {
    for (const FormRow& r : rows_) {
      const bool integer = r.run == S::alu || r.run == S::inc_dec || r.run == S::imul;
      if ((integer && !r.int_op) || (r.run == S::shift && !r.shift) || (r.run == S::lanes && !r.lanes) ||
          (r.run == S::shuffle && !r.shuffle))
        throw std::logic_error("form `" + r.form + "` lacks the data its semantics run");
    }
    return std::move(rows_);
  }

 private:
  std::vector<FormRow> rows_;
};
using S = Semantics;

void integer_rows(Table& t);
void vector_rows(Table& t);

std::vector<FormRow> build() {
  Table t;
  // Padding: the one-byte nop, the multi-byte hint nops compilers align
  // with (their memory operand is never accessed), endbr64 and fwait,
  // which waits for pending x87 exceptions: none in the default
  // environment, and it changes no register or memory (clang emits it
  // between strict floating-point operations).
  t.add(S::nothing, "nop").add(S::nothing, "66 nop").add(S::nothing, "endbr64").add(S::nothing, "fwait");
  for (std::string pre : {"", "66 ", "66 66 ", "66 66 66 ", "66 66 66 66 ", "66 66 66 66 66 "}) {
    for (std::string cs : {"", "cs "}) {
      const bool wide = pre.empty();
      t.add(S::nothing, pre + cs + (wide ? "nop m32, r32" : "nop m16, r16"));
    }
  }

  integer_rows(t);

  t.add(S::push, "push r64").add(S::push, "push i8").add(S::push, "push i32").add(S::push, "push m64");
  t.add(S::pop, "pop r64").add(S::pop, "pop m64");
  t.add(S::leave, "leave");

  for (int i = 0; i < 16; ++i) {
    const FormRow j = Table::on(S::jcc, static_cast<Cc>(i));
    t.add(j, std::string("j") + kConditions[i] + " rel8")
        .add(j, std::string("j") + kConditions[i] + " rel32");
  }
  t.add(S::jmp, "jmp rel8").add(S::jmp, "jmp rel32");
  t.add(S::call, "call rel32").add(S::call, "call m64");
  t.add(S::ret, "ret").add(S::ret, "rep ret");

  vector_rows(t);
  return std::move(t).rows();
}

void integer_rows(Table& t) {
  const auto all = {k8, k16, k32, k64};
  t.sized(S::mov, "mov", all, {"rN, rN", "rN, mN", "mN, rN"});
  t.sized(S::mov, "mov", {k8, k16, k32}, {"rN, iN", "mN, iN"});
  t.add(S::mov, "rex.w mov r64, i32").add(S::mov, "rex.w mov r64, i64").add(S::mov, "rex.w mov m64, i32");
  // High-byte registers: mov and movzx to and from them.
  for (const char* ops : {"r8, r8h", "r8h, r8", "r8h, r8h", "r8h, m8", "m8, r8h"})
    t.add(S::mov, std::string("mov ") + ops);
  FormRow zext{"", S::extend}, sext{"", S::extend};
  sext.extension = Extension::sign;
  t.add(zext, "movzx r32, r8h");
  t.sized(zext, "movzx", {k32, k64}, {"rN, r8", "rN, m8", "rN, r16", "rN, m16"});
  t.sized(sext, "movsx", {k32, k64}, {"rN, r8", "rN, m8", "rN, r16", "rN, m16"});
  t.add(sext, "rex.w movsxd r64, r32").add(sext, "rex.w movsxd r64, m32");
  t.add(S::cdqe, "rex.w cdqe");
  t.add(S::lea, "rex.w lea r64, m").add(S::lea, "lea r32, m");
  for (const Integer& i : kAlu) {
    const FormRow a = Table::of(S::alu, i.op);
    t.sized(a, i.mnemonic, all, {"rN, rN", "rN, mN", "mN, rN"});
    t.sized(a, i.mnemonic, {k8}, {"r8, i8", "m8, i8"});
    t.sized(a, i.mnemonic, {k16}, {"r16, i8", "m16, i8", "r16, i16", "m16, i16"});
    t.sized(a, i.mnemonic, {k32, k64}, {"rN, i8", "mN, i8", "rN, i32", "mN, i32"});
  }
  const FormRow test = Table::of(S::alu, kTest);
  t.sized(test, "test", all, {"rN, rN", "mN, rN"});
  t.sized(test, "test", {k8}, {"r8, i8", "m8, i8"});
  t.sized(test, "test", {k16}, {"r16, i16", "m16, i16"});
  t.sized(test, "test", {k32, k64}, {"rN, i32", "mN, i32"});
  t.sized(Table::of(S::inc_dec, kInc), "inc", all, {"rN", "mN"});
  t.sized(Table::of(S::inc_dec, kDec), "dec", all, {"rN", "mN"});
  t.sized(Table::of(S::imul, kImul), "imul", {k32, k64},
          {"rN, rN", "rN, mN", "rN, rN, i8", "rN, rN, i32", "rN, mN, i8", "rN, mN, i32"});
  for (const Shifted& sh : kShifts) {
    FormRow r{"", S::shift};
    r.shift = sh.op;
    t.sized(r, sh.mnemonic, {k32, k64}, {"rN, i8", "rN, r8"});
  }
  for (int i = 0; i < 16; ++i) {
    const std::string c = kConditions[i];
    const FormRow set = Table::on(S::setcc, static_cast<Cc>(i));
    for (const char* ops : {" r8", " r8h", " m8"}) t.add(set, "set" + c + ops);
    t.sized(Table::on(S::cmovcc, static_cast<Cc>(i)), "cmov" + c, {k32, k64}, {"rN, rN", "rN, mN"});
  }
}

void vector_rows(Table& t) {
  for (const char* m : {"movaps", "movups", "movapd", "movupd", "movdqa", "movdqu"}) {
    FormRow move{"", S::move};
    move.unaligned = std::string_view(m).find('u') != std::string_view::npos;  // movups, movupd, movdqu
    t.sized(move, m, {{128, ""}}, {"xmm, xmm", "xmm, mN", "mN, xmm"});
  }
  t.add(S::movss, "movss xmm, xmm").add(S::movss, "movss xmm, m32").add(S::movss, "movss m32, xmm");
  FormRow movq{"", S::two_lanes};
  movq.zero_upper = true;
  for (const char* ops : {"movsd xmm, xmm", "movsd xmm, m64", "movsd m64, xmm"}) t.add(S::two_lanes, ops);
  for (const char* ops :
       {"movq xmm, xmm", "movq xmm, m64", "movq m64, xmm", "rex.w movq xmm, r64", "rex.w movq r64, xmm"})
    t.add(movq, ops);
  for (const char* ops : {"xmm, r32", "r32, xmm", "xmm, m32", "m32, xmm"})
    t.add(S::movd, std::string("movd ") + ops);
  for (const char* m : {"movlps", "movhps", "movlpd", "movhpd"}) {
    FormRow h{"", S::half};
    h.high = m[3] == 'h';
    t.add(h, std::string(m) + " xmm, m64").add(h, std::string(m) + " m64, xmm");
  }
  for (const Shuffled& sh : kShuffles) {
    const std::string m = sh.mnemonic, imm = sh.shuffle.imm ? ", i8" : "";
    t.add(m + " xmm, xmm" + imm, &sh.shuffle);
    if (m != "movlhps" && m != "movhlps") t.add(m + " xmm, m128" + imm, &sh.shuffle);
  }
  for (const Lanewise& l : kLanewise) {
    const std::string m = l.mnemonic;
    t.add(m + " xmm, xmm", &l.op).add(m + (l.op.lanes == 4 ? " xmm, m128" : " xmm, m32"), &l.op);
  }
  // xor of a register with itself is +0.0: a member of its own.
  for (const char* m : {"xorps", "xorpd", "pxor"})
    t.add(S::xor_lanes, std::string(m) + " xmm, xmm").add(S::xor_lanes, std::string(m) + " xmm, m128");
  t.add(S::compare, "cmpps xmm, xmm, i8").add(S::compare, "cmpps xmm, m128, i8");
  t.add(S::compare_low, "cmpss xmm, xmm, i8").add(S::compare_low, "cmpss xmm, m32, i8");
  t.add(S::cvtsi2ss, "cvtsi2ss xmm, r32").add(S::cvtsi2ss, "cvtsi2ss xmm, m32");
  t.add(S::cvttss2si, "cvttss2si r32, xmm").add(S::cvttss2si, "cvttss2si r32, m32");
  for (const char* m : {"comiss", "ucomiss"})
    t.add(S::comiss, std::string(m) + " xmm, xmm").add(S::comiss, std::string(m) + " xmm, m32");
}

}  // namespace

// Built once and never changed afterwards, so pointers to rows stay valid.
const std::vector<FormRow>& form_table() {
  static const std::vector<FormRow> rows = build();
  return rows;
}

// Null means that no row has exactly this text: "66 add r16, i8" is found, "add r16, i8" is not.
const FormRow* find_form(std::string_view form) {
  static const std::unordered_map<std::string_view, const FormRow*> index = [] {
    std::unordered_map<std::string_view, const FormRow*> m;
    // The keys are views into the rows' own strings, which is sound only while the table stays
    // put.
    for (const FormRow& row : form_table()) m.emplace(row.form, &row);
    return m;
  }();
  auto it = index.find(form);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace kp::prover
