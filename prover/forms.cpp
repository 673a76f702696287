#include "forms.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace kp::prover {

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
    const ZydisDecodedOperand& o = ops[i];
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
    f += i == 0 ? " " : ", ";
    f += t;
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
constexpr Size k8{8, ""}, k16{16, "66 "}, k32{32, ""}, k64{64, "rex.w "};

const char* const kConditions[] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe",
                                   "s", "ns", "p", "np", "l", "nl", "le", "nle"};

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

class Table {
 public:
  explicit Table(Family f) : family_(f) {}
  Table& add(std::string form, bool flags = false) {
    rows_.push_back({std::move(form), family_, flags});
    return *this;
  }
  // A row whose semantics are data.
  Table& add(std::string form, const LaneOp* lanes, const Shuffle* shuffle) {
    rows_.push_back({std::move(form), family_, false, lanes, shuffle});
    return *this;
  }
  // mnemonic at each size: the operand lists with N standing for the size.
  Table& sized(const std::string& mnemonic, std::initializer_list<Size> sizes,
               std::initializer_list<const char*> operands, bool flags = false) {
    for (const Size& s : sizes) {
      for (std::string ops : operands) {
        for (std::size_t at; (at = ops.find('N')) != std::string::npos;)
          ops.replace(at, 1, std::to_string(s.bits));
        add(s.prefix + mnemonic + " " + ops, flags);
      }
    }
    return *this;
  }
  Table& family(Family f) {
    family_ = f;
    return *this;
  }
  std::vector<FormRow> rows() && { return std::move(rows_); }

 private:
  Family family_;
  std::vector<FormRow> rows_;
};

void integer_rows(Table& t);
void vector_rows(Table& t);

std::vector<FormRow> build() {
  Table t(Family::no_op);
  // Padding: the one-byte nop, the multi-byte hint nops compilers align
  // with (their memory operand is never accessed), endbr64 and fwait.
  t.add("nop").add("66 nop").add("endbr64").add("fwait");
  for (std::string pre : {"", "66 ", "66 66 ", "66 66 66 ", "66 66 66 66 ", "66 66 66 66 66 "}) {
    for (std::string cs : {"", "cs "}) {
      const bool wide = pre.empty();
      t.add(pre + cs + (wide ? "nop m32, r32" : "nop m16, r16"));
    }
  }

  integer_rows(t);

  t.family(Family::stack);
  t.add("push r64").add("push i8").add("push i32").add("push m64");
  t.add("pop r64").add("pop m64");
  t.add("leave");

  t.family(Family::control);
  for (const char* c : kConditions)
    t.add(std::string("j") + c + " rel8", true).add(std::string("j") + c + " rel32", true);
  t.add("jmp rel8").add("jmp rel32");
  t.add("call rel32").add("call m64");
  t.add("ret").add("rep ret");

  vector_rows(t);
  return std::move(t).rows();
}

void integer_rows(Table& t) {
  t.family(Family::integer);
  const auto all = {k8, k16, k32, k64};
  t.sized("mov", all, {"rN, rN", "rN, mN", "mN, rN"});
  t.sized("mov", {k8, k16, k32}, {"rN, iN", "mN, iN"});
  t.add("rex.w mov r64, i32").add("rex.w mov r64, i64").add("rex.w mov m64, i32");
  // High-byte registers: mov and movzx to and from them.
  t.add("mov r8, r8h").add("mov r8h, r8").add("mov r8h, r8h").add("mov r8h, m8").add("mov m8, r8h");
  t.add("movzx r32, r8h");
  t.sized("movzx", {k32, k64}, {"rN, r8", "rN, m8", "rN, r16", "rN, m16"});
  t.sized("movsx", {k32, k64}, {"rN, r8", "rN, m8", "rN, r16", "rN, m16"});
  t.add("rex.w movsxd r64, r32").add("rex.w movsxd r64, m32");
  t.add("rex.w cdqe");
  t.add("rex.w lea r64, m").add("lea r32, m");
  for (const char* m : {"add", "sub", "and", "or", "xor", "cmp"}) {
    t.sized(m, all, {"rN, rN", "rN, mN", "mN, rN"});
    t.sized(m, {k8}, {"r8, i8", "m8, i8"});
    t.sized(m, {k16}, {"r16, i8", "m16, i8", "r16, i16", "m16, i16"});
    t.sized(m, {k32, k64}, {"rN, i8", "mN, i8", "rN, i32", "mN, i32"});
  }
  t.sized("test", all, {"rN, rN", "mN, rN"});
  t.sized("test", {k8}, {"r8, i8", "m8, i8"});
  t.sized("test", {k16}, {"r16, i16", "m16, i16"});
  t.sized("test", {k32, k64}, {"rN, i32", "mN, i32"});
  t.sized("inc", all, {"rN", "mN"});
  t.sized("dec", all, {"rN", "mN"});
  t.sized("imul", {k32, k64}, {"rN, rN", "rN, mN", "rN, rN, i8", "rN, rN, i32", "rN, mN, i8", "rN, mN, i32"});
  for (const char* m : {"shl", "shr", "sar"}) t.sized(m, {k32, k64}, {"rN, i8", "rN, r8"});
  for (const char* c : kConditions) {
    t.add(std::string("set") + c + " r8", true)
        .add(std::string("set") + c + " r8h", true)
        .add(std::string("set") + c + " m8", true);
    t.sized(std::string("cmov") + c, {k32, k64}, {"rN, rN", "rN, mN"}, true);
  }
}

void vector_rows(Table& t) {
  t.family(Family::vector_move);
  for (const char* m : {"movaps", "movups", "movapd", "movupd", "movdqa", "movdqu"}) {
    t.sized(m, {{128, ""}}, {"xmm, xmm", "xmm, mN", "mN, xmm"});
  }
  t.add("movss xmm, xmm").add("movss xmm, m32").add("movss m32, xmm");
  t.add("movsd xmm, xmm").add("movsd xmm, m64").add("movsd m64, xmm");
  t.add("movq xmm, xmm")
      .add("movq xmm, m64")
      .add("movq m64, xmm")
      .add("rex.w movq xmm, r64")
      .add("rex.w movq r64, xmm");
  t.add("movd xmm, r32").add("movd r32, xmm").add("movd xmm, m32").add("movd m32, xmm");
  for (const char* m : {"movlps", "movhps", "movlpd", "movhpd"})
    t.add(std::string(m) + " xmm, m64").add(std::string(m) + " m64, xmm");
  for (const Shuffled& sh : kShuffles) {
    const std::string m = sh.mnemonic, imm = sh.shuffle.imm ? ", i8" : "";
    t.add(m + " xmm, xmm" + imm, nullptr, &sh.shuffle);
    if (m != "movlhps" && m != "movhlps") t.add(m + " xmm, m128" + imm, nullptr, &sh.shuffle);
  }

  t.family(Family::vector_arith);
  for (const Lanewise& l : kLanewise) {
    const std::string m = l.mnemonic;
    t.add(m + " xmm, xmm", &l.op, nullptr)
        .add(m + (l.op.lanes == 4 ? " xmm, m128" : " xmm, m32"), &l.op, nullptr);
  }
  for (const char* m : {"xorps", "xorpd", "pxor"}) {  // xor of a register with itself is +0.0: its own member
    t.add(std::string(m) + " xmm, xmm").add(std::string(m) + " xmm, m128");
  }
  t.add("cmpps xmm, xmm, i8").add("cmpps xmm, m128, i8").add("cmpss xmm, xmm, i8").add("cmpss xmm, m32, i8");
  t.add("cvtsi2ss xmm, r32").add("cvtsi2ss xmm, m32");
  t.add("cvttss2si r32, xmm").add("cvttss2si r32, m32");
  t.add("comiss xmm, xmm").add("comiss xmm, m32").add("ucomiss xmm, xmm").add("ucomiss xmm, m32");
}

}  // namespace

const std::vector<FormRow>& form_table() {
  static const std::vector<FormRow> rows = build();
  return rows;
}

const FormRow* find_form(std::string_view form) {
  static const std::unordered_map<std::string_view, const FormRow*> index = [] {
    std::unordered_map<std::string_view, const FormRow*> m;
    for (const FormRow& row : form_table()) m.emplace(row.form, &row);
    return m;
  }();
  auto it = index.find(form);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace kp::prover
