#include "query.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace kp::prover::smt {
namespace {

std::string bits(std::uint64_t v, int width) {
  if (width == 1) return v ? "true" : "false";
  std::string out;
  if (width % 4 == 0) {
    out = "#x";
    for (int i = width / 4 - 1; i >= 0; --i) out += "0123456789abcdef"[(v >> (4 * i)) & 15];
  } else {
    out = "#b";
    for (int i = width - 1; i >= 0; --i) out += (v >> i) & 1 ? '1' : '0';
  }
  return out;
}

std::string sort(int width) { return width == 1 ? "Bool" : "(_ BitVec " + std::to_string(width) + ")"; }
std::string fp(const std::string& x) { return "((_ to_fp 8 24) " + x + ")"; }
// A NaN's bits: exponent all ones, fraction not zero.
std::string nan(const std::string& x) {
  return "(and (= ((_ extract 30 23) " + x + ") #xff) (not (= ((_ extract 22 0) " + x + ") (_ bv0 23))))";
}
// SSE's quietening: the fraction's top bit set, sign and payload kept.
std::string quiet(const std::string& x) { return "(bvor " + x + " #x00400000)"; }
constexpr const char* kDefaultNan = "#xffc00000";  // an invalid operation's result
bool is_nan(std::uint64_t v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu) != 0; }

class Writer {
 public:
  Writer(const Terms& t, const Fixed& fixed, const Cuts& cuts) : t_(t), fixed_(fixed), cuts_(cuts) {}

  // The term written for id: through the cuts, then through what an
  // identical definition made one.
  TermId resolve(TermId id) const {
    for (int i = 0; i < 64; ++i) {  // cuts point from library to definition terms: no cycle, but be sure
      if (auto c = cuts_.find(id); c != cuts_.end() && c->second != id) {
        id = c->second;
      } else if (auto a = alias_.find(id); a != alias_.end()) {
        id = a->second;
      } else {
        break;
      }
    }
    return id;
  }

  std::string name(TermId id) {
    id = resolve(id);
    const Node& n = t_[id];
    if (n.op == Op::Const) return bits(n.k, n.width);
    return "t" + std::to_string(id);
  }

  // With `shared` set, a sub-term both sides reach is a free value: the
  // query then asks whether the two are equal whatever those values are,
  // which implies they are for every input (and a model says nothing).
  void abstract(TermId a, TermId b) {
    std::unordered_set<TermId> from_a;
    reach(a, from_a);
    std::unordered_set<TermId> from_b;
    reach(b, from_b);
    if (resolve(a) == resolve(b)) return;  // one term: nothing to set free
    for (TermId x : from_a) {
      if (from_b.count(x) && t_[x].op != Op::Const) shared_.insert(x);
    }
  }

  void emit(TermId root) {
    std::vector<std::pair<TermId, bool>> stack{{resolve(root), false}};
    while (!stack.empty()) {
      auto [id, ready] = stack.back();
      stack.pop_back();
      if (id == 0) continue;
      id = resolve(id);
      if (t_[id].op == Op::Const) continue;
      if (ready) {
        if (done_.insert(id).second) define(id);
        continue;
      }
      if (done_.count(id)) continue;
      stack.push_back({id, true});
      const Node& n = t_[id];
      if (n.op == Op::Input || n.op == Op::Opaque || shared_.count(id)) continue;
      for (TermId x : {n.c, n.b, n.a}) stack.push_back({x, false});
    }
  }

  // The two sides as the relation compares them. Where NaN bits are open,
  // "the same bits or both NaNs" is equality of the IEEE values as SMT-LIB
  // has it (all NaNs one value, the two zeros apart): each 32-bit term's
  // value is its bits read as a float, and no two other bit patterns read
  // as one value. Written so, two sides that part only in which NaN they
  // give share their value's term. Elsewhere, the bits.
  std::pair<std::string, std::string> sides(const Obligation& e) {
    if (e.nan_open && t_[e.library].width == 32) return {val(e.library), val(e.definition)};
    return {name(e.library), name(e.definition)};
  }
  bool same(const Obligation& e) {
    const auto [l, d] = sides(e);
    return l == d;
  }

  Query finish(const Obligation& e) {
    const auto [l, d] = sides(e);
    const std::string rel = "(= " + l + " " + d + ")";
    Query q;
    if (l == d) {  // one term: equal whatever it is, and written so
      q.same = true;
      q.text = "(set-logic QF_BV)\n(declare-fun t () " + sort(t_[resolve(e.library)].width) +
               ")\n(assert (not (= t t)))\n(check-sat)\n";
      return q;
    }
    q.text = "(set-logic " + std::string(calls_ ? "ALL" : "QF_BVFP") + ")\n" + head_ + body_ +
             "(assert (not " + rel + "))\n(check-sat)\n";
    q.inputs = std::move(leaves_);
    return q;
  }

 private:
  void reach(TermId root, std::unordered_set<TermId>& seen) {
    std::vector<TermId> stack{root};
    while (!stack.empty()) {
      const TermId x = stack.back() ? resolve(stack.back()) : 0;
      stack.pop_back();
      if (x == 0 || !seen.insert(x).second) continue;
      const Node& n = t_[x];
      if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) continue;
      stack.insert(stack.end(), {n.a, n.b, n.c});
    }
  }

  void define(TermId id) {
    const Node& n = t_[id];
    const std::string me = name(id);
    if (shared_.count(id) && n.op != Op::Input) {
      head_ += "(declare-fun " + me + " () " + sort(n.width) + ")\n";
      if (n.width == 32) value(id, n);
      return;
    }
    if (n.op == Op::Input) {
      const auto slot = static_cast<std::uint32_t>(n.k >> 32), element = static_cast<std::uint32_t>(n.k);
      leaves_.push_back({slot, element, n.width, me});
      if (n.width == 32) value(id, n);
      head_ += "(declare-fun " + me + " () " + sort(n.width) + ")\n";
      if (auto it = fixed_.find({slot, element}); it != fixed_.end())
        head_ += "(assert (= " + me + " " + bits(it->second, n.width) + "))\n";
      return;
    }
    if (n.op == Op::Opaque) {  // a value nothing is known of: any value
      head_ += "(declare-fun " + me + " () " + sort(n.width) + ")\n";
      if (n.width == 32) value(id, n);
      return;
    }
    // An operation's value comes first (its bits are made from it); any
    // other value is read from the bits, so it comes after them.
    const bool rounds = n.op == Op::FAdd || n.op == Op::FSub || n.op == Op::FMul || n.op == Op::FDiv ||
                        n.op == Op::FSqrt || n.op == Op::ItoF;
    if (rounds) value(id, n);
    const std::string e = sort(n.width) + " " + expr(id, n);
    if (auto [it, fresh] = defined_.try_emplace(e, id); !fresh) {
      alias_[id] = it->second;  // the same definition: the same term
      if (n.width == 32) val_key_[id] = val_key_.at(it->second);
      return;
    }
    body_ += "(define-fun " + me + " () " + e + ")\n";
    if (n.width == 32 && !rounds) value(id, n);
  }

  // Each 32-bit value also has its IEEE value as a term of the theory
  // (v<key>, all NaNs one value): an operation's value is the theory's
  // operation on its operands' values, and its bits are that value's
  // encoding unless it is a NaN, when they are the processor's choice:
  // the first operand's NaN quietened, else the second's, else the default
  // NaN of an invalid operation. The value of a sum or product does not
  // depend on its operands' order (IEEE addition and multiplication are
  // commutative in value, signed zeros included; only which NaN comes out
  // depends on it, and that is in the bits), so values are keyed with
  // their operands in one order: a + b and b + a share one value, and the
  // solver need not rediscover commutativity bit by bit.
  int key(const std::string& k) {
    auto [it, fresh] = keys_.try_emplace(k, static_cast<int>(keys_.size()));
    return it->second;
  }
  std::string val(TermId id) {
    id = resolve(id);
    if (!val_key_.count(id)) value(id, t_[id]);  // a constant
    return "v" + std::to_string(val_key_.at(id));
  }

  // Defines the value of 32-bit node id (its operands' are defined).
  void value(TermId id, const Node& n) {
    auto vk = [&](TermId x) { return val(x).substr(1); };
    std::string k, f;
    const bool sign_flip = n.op == Op::Xor && t_.is_const(n.b) && t_.value(n.b) == 0x80000000u;
    const bool own = !shared_.count(id);
    if (own && (n.op == Op::FAdd || n.op == Op::FMul)) {
      std::string x = vk(n.a), y = vk(n.b);
      if (y < x) std::swap(x, y);
      k = std::string(n.op == Op::FAdd ? "add " : "mul ") + x + " " + y;
      f = std::string(n.op == Op::FAdd ? "(fp.add RNE " : "(fp.mul RNE ") + "v" + x + " v" + y + ")";
    } else if (own && (n.op == Op::FSub || n.op == Op::FDiv)) {
      k = std::string(n.op == Op::FSub ? "sub " : "div ") + vk(n.a) + " " + vk(n.b);
      f = std::string(n.op == Op::FSub ? "(fp.sub RNE " : "(fp.div RNE ") + val(n.a) + " " + val(n.b) + ")";
    } else if (own && n.op == Op::FSqrt) {
      k = "sqrt " + vk(n.a);
      f = "(fp.sqrt RNE " + val(n.a) + ")";
    } else if (own && n.op == Op::ItoF) {
      k = "itof " + name(n.a);
      f = "((_ to_fp 8 24) RNE " + name(n.a) + ")";
    } else if (own && n.op == Op::Select) {
      k = "sel " + name(n.a) + " " + vk(n.b) + " " + vk(n.c);
      f = "(ite " + name(n.a) + " " + val(n.b) + " " + val(n.c) + ")";
    } else if (own && sign_flip) {
      k = "neg " + vk(n.a);
      f = "(fp.neg " + val(n.a) + ")";
    } else {
      k = "bits " + name(id);
      f = fp(name(id));
    }
    const int v = key(k);
    val_key_[id] = v;
    if (valued_.insert(v).second) body_ += "(define-fun v" + std::to_string(v) + " () Float32 " + f + ")\n";
  }

  // An operation's bits: the value's one encoding (r<key>, tied to it),
  // or the processor's NaN.
  std::string rounded(TermId id, const std::string& nan_bits) {
    const std::string v = val(id), r = "r" + v.substr(1);
    if (tied_.insert(v).second)
      body_ += "(declare-fun " + r + " () (_ BitVec 32))\n(assert (or (fp.isNaN " + v + ") (= " + fp(r) +
               " " + v + ")))\n";
    return "(ite (fp.isNaN " + v + ") " + nan_bits + " " + r + ")";
  }

  // The NaN an operation gives, operand a's quietened if it is one, else
  // b's, else the default NaN: an operand written as a constant is known to
  // be a NaN or not, and is written so (x + 0.0 and 0.0 + x then give their
  // NaN alike, as they do).
  std::string nan_of(TermId a, TermId b) {
    std::string out = kDefaultNan;
    for (TermId x : {b, a}) {
      if (x == 0) continue;
      const TermId r = resolve(x);
      const std::string v = name(r);
      if (t_[r].op != Op::Const) {
        out = "(ite " + nan(v) + " " + quiet(v) + " " + out + ")";
      } else if (is_nan(t_[r].k)) {
        out = bits(t_[r].k | 0x00400000u, 32);
      }
    }
    return out;
  }

  std::string shift(const Node& n, const std::string& a) {
    const int w = n.width;
    if (n.op == Op::Sar) return "(bvashr " + a + " " + bits(std::min<std::uint64_t>(n.k, w - 1), w) + ")";
    if (n.k >= static_cast<std::uint64_t>(w)) return bits(0, w);
    return std::string(n.op == Op::Shl ? "(bvshl " : "(bvlshr ") + a + " " + bits(n.k, w) + ")";
  }

  std::string extend(const Node& n, const std::string& a) {
    const int from = t_[n.a].width, w = n.width;
    if (n.op == Op::Trunc) {
      if (w == 1) return "(= ((_ extract 0 0) " + a + ") #b1)";
      return "((_ extract " + std::to_string(w - 1) + " 0) " + a + ")";
    }
    if (from == 1) return "(ite " + a + " " + bits(n.op == Op::Sext ? ~0ull : 1, w) + " " + bits(0, w) + ")";
    return std::string(n.op == Op::Sext ? "((_ sign_extend " : "((_ zero_extend ") +
           std::to_string(w - from) + ") " + a + ")";
  }

  std::string call(const Node& n, const std::string& a, const std::string& b) {
    const std::string f = call_name(n.k);
    if (declared_.insert(f).second) {
      calls_ = true;
      head_ += "(declare-fun " + f + " (" +
               (call_arity(n.k) == 2 ? "(_ BitVec 32) (_ BitVec 32)" : "(_ BitVec 32)") +
               ") (_ BitVec 32))\n";
    }
    return "(" + f + " " + a + (call_arity(n.k) == 2 ? " " + b : "") + ")";
  }

  std::string logic(const Node& n, const char* bv, const char* boolean, const std::string& a,
                    const std::string& b) {
    return "(" + std::string(n.width == 1 ? boolean : bv) + " " + a + " " + b + ")";
  }

  std::string expr(TermId id, const Node& n) {
    const std::string a = n.a ? name(n.a) : "", b = n.b ? name(n.b) : "", c = n.c ? name(n.c) : "";
    switch (n.op) {
      case Op::FAdd:
      case Op::FSub:
      case Op::FMul:
      case Op::FDiv: return rounded(id, nan_of(n.a, n.b));
      case Op::FSqrt: return rounded(id, nan_of(n.a, 0));
      case Op::ItoF: return rounded(id, kDefaultNan);  // never a NaN
      case Op::FtoI:  // cvttss2si: truncation, 0x80000000 for NaN and out of range
        return "(ite (and (fp.leq " + fp("#xcf000000") + " " + val(n.a) + ") (fp.lt " + val(n.a) + " " +
               fp("#x4f000000") + ")) ((_ fp.to_sbv 32) RTZ " + val(n.a) + ") #x80000000)";
      case Op::Call: return call(n, a, b);
      case Op::FLt: return "(fp.lt " + val(n.a) + " " + val(n.b) + ")";
      case Op::FLe: return "(fp.leq " + val(n.a) + " " + val(n.b) + ")";
      case Op::FEq: return "(fp.eq " + val(n.a) + " " + val(n.b) + ")";
      case Op::FUn: return "(or " + nan(a) + " " + nan(b) + ")";
      case Op::IEq: return "(= " + a + " " + b + ")";
      case Op::IUlt: return "(bvult " + a + " " + b + ")";
      case Op::ISlt: return "(bvslt " + a + " " + b + ")";
      case Op::Not: return "(not " + a + ")";
      case Op::And1: return "(and " + a + " " + b + ")";
      case Op::Or1: return "(or " + a + " " + b + ")";
      case Op::Select: return "(ite " + a + " " + b + " " + c + ")";
      case Op::And: return logic(n, "bvand", "and", a, b);
      case Op::Or: return logic(n, "bvor", "or", a, b);
      case Op::Xor: return logic(n, "bvxor", "xor", a, b);
      case Op::Add: return "(bvadd " + a + " " + b + ")";
      case Op::Sub: return "(bvsub " + a + " " + b + ")";
      case Op::Mul: return "(bvmul " + a + " " + b + ")";
      case Op::Shl:
      case Op::Shr:
      case Op::Sar: return shift(n, a);
      case Op::Zext:
      case Op::Sext:
      case Op::Trunc: return extend(n, a);
      case Op::Const:
      case Op::Input:
      case Op::Opaque: break;
    }
    return bits(0, n.width);
  }

  const Terms& t_;
  const Fixed& fixed_;
  const Cuts& cuts_;
  std::unordered_map<TermId, TermId> alias_;
  std::unordered_map<std::string, TermId> defined_;
  std::string head_, body_;
  std::unordered_set<TermId> done_, shared_;
  std::unordered_map<std::string, int> keys_;
  std::unordered_map<TermId, int> val_key_;
  std::unordered_set<int> valued_;
  std::unordered_set<std::string> tied_;
  std::unordered_set<std::string> declared_;
  std::vector<Leaf> leaves_;
  bool calls_ = false;
};

}  // namespace

std::vector<bool> one_term(const Terms& terms, const std::vector<Obligation>& elements, const Cuts& cuts) {
  static const Fixed kNone;
  Writer w(terms, kNone, cuts);
  std::vector<bool> out;
  for (const Obligation& e : elements) {
    w.emit(e.library);
    w.emit(e.definition);
    out.push_back(w.same(e));
  }
  return out;
}

Query write(const Terms& terms, const Obligation& element, const Fixed& fixed, bool shared_free,
            const Cuts& cuts) {
  Writer w(terms, fixed, cuts);
  if (shared_free) w.abstract(element.library, element.definition);
  w.emit(element.library);
  w.emit(element.definition);
  return w.finish(element);
}

}  // namespace kp::prover::smt
