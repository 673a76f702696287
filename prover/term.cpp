#include "term.h"

#include <math.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <utility>

namespace kp::prover {
namespace {

// The position in this table is the k of a Call node. kCallArity and the switch in eval use the
// same order, so the three must change together.
constexpr const char* kCalls[] = {"logf", "expf", "fmodf"};
constexpr int kCallArity[] = {1, 1, 2};

// Shifting a 64-bit value by 64 is undefined, hence the separate case. mask(8) is 0xFF.
std::uint64_t mask(int width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// Sign-extends by flipping the sign bit and subtracting it: 0xFF at width 8 gives 0x7F - 0x80 =
// -1. The value must have no bits set above its width.
std::int64_t signed_value(std::uint64_t v, int width) {
  if (width >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = 1ull << (width - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// Atoms are the comparisons that equality splits on. Not, And1 and Or1 are left out because they
// fold once the comparisons below them are fixed.
bool is_atom(Op op) {
  switch (op) {
    case Op::FLt:
    case Op::FLe:
    case Op::FEq:
    case Op::FUn:
    case Op::IEq:
    case Op::IUlt:
    case Op::ISlt: return true;
    default: return false;
  }
}

bool is_float_atom(Op op) { return op == Op::FLt || op == Op::FLe || op == Op::FEq || op == Op::FUn; }

}  // namespace

const char* call_name(std::uint64_t k) { return k < 3 ? kCalls[k] : "?"; }
// An unknown name gives all ones, which call_name prints as "?" and call_arity treats as taking no
// operands.
std::uint64_t call_index(const char* name) {
  for (std::uint64_t i = 0; i < 3; ++i) {
    if (std::strcmp(kCalls[i], name) == 0) return i;
  }
  return ~0ull;
}
int call_arity(std::uint64_t k) { return k < 3 ? kCallArity[k] : 0; }

// The depth is left out because the operands already determine it.
std::size_t Terms::Hash::operator()(const Node& n) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(n.op) | std::uint64_t(n.width) << 8;
  h = h * 0x9E3779B97F4A7C15ull ^ n.a;
  h = h * 0x9E3779B97F4A7C15ull ^ n.b;
  h = h * 0x9E3779B97F4A7C15ull ^ n.c;
  h = h * 0x9E3779B97F4A7C15ull ^ n.k;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

Terms::Terms(Budget budget) : budget_(budget) {
  nodes_.push_back({Op::Opaque, 0, 0, 0, 0, ~0ull});  // id 0: no term
}

void Terms::over_work() const {
  throw WorkBound{"more than " + std::to_string(budget_.work) + " steps of work (work bound)"};
}

TermId Terms::intern(const Node& node) {
  spend();
  Node n = node;
  if (n.op != Op::Const && n.op != Op::Input && n.op != Op::Opaque) {
    n.depth = 1 + std::max({nodes_[n.a].depth, n.b ? nodes_[n.b].depth : 0u, n.c ? nodes_[n.c].depth : 0u});
    if (n.depth > kMaxDepth) {
      too_deep_ = true;
      return opaque(n.width);
    }
  }
  auto [it, fresh] = index_.try_emplace(n, static_cast<TermId>(nodes_.size()));
  if (fresh) {
    nodes_.push_back(n);
    if (nodes_.size() > budget_.terms)
      throw WorkBound{"more than " + std::to_string(budget_.terms) + " terms (size bound)"};
  }
  return it->second;
}

TermId Terms::make(Node n) { return raw_ ? plain(n) : intern(n); }

// Raw mode: the operation as asked; only what constants decide is carried out.
TermId Terms::plain(Node n) {
  auto known = [&](TermId x) { return x == 0 || is_const(x); };
  switch (n.op) {
    case Op::Select:
      if (is_const(n.a)) return value(n.a) ? n.b : n.c;
      if (n.b == n.c) return n.b;
      break;
    case Op::And1:
    case Op::Or1: {
      const bool unit = n.op == Op::And1;  // the operand value that leaves the other
      if (is_const(n.a)) return value(n.a) == unit ? n.b : truth(!unit);
      if (is_const(n.b)) return value(n.b) == unit ? n.a : truth(!unit);
      break;
    }
    default: break;
  }
  const TermId id = intern(n);
  // Folded only when every operand is a constant: an operation's first
  // operand is always there (0, no term, is a value nothing is known of).
  if (n.op == Op::Call || n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque || !is_const(n.a) ||
      !known(n.b) || !known(n.c) || nodes_[id].op != n.op)
    return id;
  return constant(evaluate(*this, id, [](std::uint32_t, std::uint32_t) -> std::uint64_t { return 0; }),
                  n.width);
}

Node Terms::ordered(Node n) const {
  if (raw_) return n;
  auto not_nan = [&](TermId x) { return is_const(x) && (value(x) & 0x7FFFFFFFu) <= 0x7F800000u; };
  if (not_nan(n.a) && !is_const(n.b)) std::swap(n.a, n.b);
  return n;
}

TermId Terms::constant(std::uint64_t bits, int width) {
  // Masking first gives equal constants one id: 0x1FF and 0xFF at width 8 are the same node.
  return intern({Op::Const, static_cast<std::uint8_t>(width), 0, 0, 0, bits & mask(width)});
}

TermId Terms::input(std::uint32_t slot, std::uint32_t element, int width) {
  // The slot goes in the upper 32 bits of k and the element in the lower; eval and put unpack them
  // the same way.
  return intern({Op::Input, static_cast<std::uint8_t>(width), 0, 0, 0, std::uint64_t(slot) << 32 | element});
}

TermId Terms::opaque(int width) {
  // The counter makes each opaque value distinct, so two undefined values do not compare equal by
  // accident.
  return intern({Op::Opaque, static_cast<std::uint8_t>(width), 0, 0, 0, next_opaque_++});
}

TermId Terms::itof(TermId a) {
  if (raw_) return plain({Op::ItoF, 32, a});
  if (is_const(a)) {
    // Exact: the one float nearest the integer, ties to even.
    return f32(std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(value(a)))));
  }
  return make({Op::ItoF, 32, a});
}

// ---- predicates --------------------------------------------------------------

// -x for a negation x (x ^ 0x80000000 gives x) or a 32-bit constant (its
// sign bit flipped); otherwise 0.
TermId Terms::negated(TermId t) {
  const Node& n = nodes_[t];
  if (n.width != 32) return 0;
  if (n.op == Op::Const) return f32(static_cast<std::uint32_t>(n.k ^ platform::kSignBit));
  return n.op == Op::Xor && is_const(n.b) && value(n.b) == platform::kSignBit ? n.a : 0;
}

// Whether a comparison of a and b is one of two negated values (a constant
// counts as the negation of its negation, but one at least is a negation).
bool Terms::both_negated(TermId a, TermId b) {
  return (is_const(a) || is_const(b) ? !(is_const(a) && is_const(b)) : true) && negated(a) && negated(b);
}

// A comparison of two negated values is the comparison of the values the
// other way round: negation flips the sign only, so it reverses the order,
// keeps equality (-0 == +0 too) and keeps a NaN a NaN. (The operands that
// result are no negations: a negated negation is folded when it is built.)
TermId Terms::flt(TermId a, TermId b) {
  if (raw_) return plain({Op::FLt, 1, a, b});
  if (both_negated(a, b)) return flt(negated(b), negated(a));
  return make({Op::FLt, 1, a, b});
}
TermId Terms::fle(TermId a, TermId b) {
  if (raw_) return plain({Op::FLe, 1, a, b});
  if (both_negated(a, b)) return fle(negated(b), negated(a));
  return make({Op::FLe, 1, a, b});
}
TermId Terms::feq(TermId a, TermId b) {
  if (raw_) return plain({Op::FEq, 1, a, b});
  if (both_negated(a, b)) return feq(negated(a), negated(b));
  return make({Op::FEq, 1, std::min(a, b), std::max(a, b)});
}
TermId Terms::funordered(TermId a, TermId b) {
  if (raw_) return plain({Op::FUn, 1, a, b});
  if (both_negated(a, b)) return funordered(negated(a), negated(b));
  return make({Op::FUn, 1, std::min(a, b), std::max(a, b)});
}

TermId Terms::ieq(TermId a, TermId b) {
  if (raw_) return plain({Op::IEq, 1, a, b});
  if (a == b) return truth(true);
  if (is_const(a) && is_const(b)) return truth(value(a) == value(b));
  if (is_const(a)) std::swap(a, b);
  // (p ? c1 : c2) == c, with constant branches: a predicate on p.
  const Node& n = nodes_[a];
  if (is_const(b) && n.op == Op::Select && is_const(n.b) && is_const(n.c)) {
    const bool t = value(n.b) == value(b), f = value(n.c) == value(b);
    if (t == f) return truth(t);
    return t ? n.a : lnot(n.a);
  }
  // zext(x) == c compares x with c at x's width, where c fits in it (the
  // upper bits of zext(x) are 0): clang's zero test of a widened byte.
  if (is_const(b) && n.op == Op::Zext) {
    const int w = nodes_[n.a].width;
    if ((value(b) & ~mask(w)) != 0) return truth(false);
    return ieq(n.a, constant(value(b), w));
  }
  return make({Op::IEq, 1, std::min(a, b), std::max(a, b)});
}

TermId Terms::iult(TermId a, TermId b) {
  if (raw_) return plain({Op::IUlt, 1, a, b});
  if (a == b) return truth(false);
  if (is_const(a) && is_const(b)) return truth(value(a) < value(b));
  return make({Op::IUlt, 1, a, b});
}

TermId Terms::islt(TermId a, TermId b) {
  if (raw_) return plain({Op::ISlt, 1, a, b});
  if (a == b) return truth(false);
  const int w = nodes_[a].width;
  if (is_const(a) && is_const(b)) return truth(signed_value(value(a), w) < signed_value(value(b), w));
  return make({Op::ISlt, 1, a, b});
}

TermId Terms::lnot(TermId p) {
  if (raw_) return plain({Op::Not, 1, p});
  if (is_const(p)) return truth(!value(p));
  if (nodes_[p].op == Op::Not) return nodes_[p].a;
  return make({Op::Not, 1, p});
}

TermId Terms::land(TermId p, TermId q) {
  if (raw_) return plain({Op::And1, 1, p, q});
  if (is_const(p)) return value(p) ? q : truth(false);
  if (is_const(q)) return value(q) ? p : truth(false);
  if (p == q) return p;
  return make({Op::And1, 1, std::min(p, q), std::max(p, q)});
}

TermId Terms::lor(TermId p, TermId q) {
  if (raw_) return plain({Op::Or1, 1, p, q});
  if (is_const(p)) return value(p) ? truth(true) : q;
  if (is_const(q)) return value(q) ? truth(true) : p;
  if (p == q) return p;
  return make({Op::Or1, 1, std::min(p, q), std::max(p, q)});
}

// x within the branch v of a selection on p.
TermId Terms::within(TermId x, TermId p, bool v) {
  // Copied because the constructors below append to nodes_, which may move its elements.
  const Node n = nodes_[x];
  auto pick = [&](TermId y) {
    const Node& m = nodes_[y];
    return m.op == Op::Select && m.a == p ? (v ? m.b : m.c) : y;
  };
  // For example, p ? (p ? x : y) : z reduces to p ? x : z.
  if (n.op == Op::Select && n.a == p) return v ? n.b : n.c;
  if (n.op == Op::And || n.op == Op::Or || n.op == Op::Xor) {
    const TermId l = pick(n.a), r = pick(n.b);
    if (l == n.a && r == n.b) return x;
    return n.op == Op::And ? band(l, r) : n.op == Op::Or ? bor(l, r) : bxor(l, r);
  }
  return x;
}

// ---- bit vectors --------------------------------------------------------------

TermId Terms::select(TermId p, TermId a, TermId b) {
  if (raw_) return plain({Op::Select, nodes_[a].width, p, a, b});
  if (is_const(p)) return value(p) ? a : b;
  if (nodes_[p].op == Op::Not) return select(nodes_[p].a, b, a);
  // Inside a branch on p, a selection on p is decided, also as the operand
  // of a bit operation.
  a = within(a, p, true);
  b = within(b, p, false);
  if (a == b) return a;
  // A choice of two negations is the negated choice: p ? -x : -y is
  // -(p ? x : y), bit for bit (a max step written as -min(-r, -x) is then
  // the max step negated twice).
  if (both_negated(a, b)) return fneg(select(p, negated(a), negated(b)));
  if (nodes_[a].width == 1) {  // a predicate chosen by a predicate
    if (is_const(a) && is_const(b)) return value(a) ? p : lnot(p);
  }
  return make({Op::Select, nodes_[a].width, p, a, b});
}

namespace {
// x within the branch v of a selection on p.
TermId pick(const Terms& t, TermId x, TermId p, bool v) {
  const Node& n = t[x];
  return n.op == Op::Select && n.a == p ? (v ? n.b : n.c) : x;
}
// With constant branches, an operation pushed into the selection meets a constant on each side and
// can often fold away.
bool const_select(const Terms& t, TermId x) {
  const Node& n = t[x];
  return n.op == Op::Select && t.is_const(n.b) && t.is_const(n.c);
}
}  // namespace

// A bit operation with a selection whose branches are constants, or with a
// selection on the same predicate, goes into the branches (exact: the bits
// of a chosen value are the bits of that value). Constants fold.
TermId Terms::band(TermId a, TermId b) { return and_or(Op::And, a, b); }
TermId Terms::bor(TermId a, TermId b) { return and_or(Op::Or, a, b); }

// And and or, written once: they differ in the constant that absorbs the
// other operand (0 for and, all ones for or) and the one that leaves it.
TermId Terms::and_or(Op op, TermId a, TermId b) {
  if (raw_) return plain({op, nodes_[a].width, a, b});
  const int w = nodes_[a].width;
  const bool is_and = op == Op::And;
  if (is_const(a) && is_const(b)) return constant(is_and ? value(a) & value(b) : value(a) | value(b), w);
  if (is_const(a) || (!is_const(b) && a > b)) std::swap(a, b);
  if (const_select(*this, a) && !const_select(*this, b)) std::swap(a, b);
  if (const_select(*this, b)) {
    const Node s = nodes_[b];
    return select(s.a, and_or(op, pick(*this, a, s.a, true), s.b),
                  and_or(op, pick(*this, a, s.a, false), s.c));
  }
  if (nodes_[a].op == Op::Select && nodes_[b].op == Op::Select && nodes_[a].a == nodes_[b].a) {
    const Node s = nodes_[a], u = nodes_[b];
    return select(s.a, and_or(op, s.b, u.b), and_or(op, s.c, u.c));
  }
  if (a == b) return a;
  const std::uint64_t absorbing = is_and ? 0 : mask(w);
  if (is_const(b) && value(b) == absorbing) return b;
  if (is_const(b) && value(b) == (absorbing ^ mask(w))) return a;
  return make({op, static_cast<std::uint8_t>(w), a, b});
}

TermId Terms::bxor(TermId a, TermId b) {
  if (raw_) return plain({Op::Xor, nodes_[a].width, a, b});
  const int w = nodes_[a].width;
  if (is_const(a) && is_const(b)) return constant(value(a) ^ value(b), w);
  if (is_const(a) || (!is_const(b) && a > b)) std::swap(a, b);
  if (a == b) return constant(0, w);
  if (const_select(*this, a) && !const_select(*this, b)) std::swap(a, b);
  if (const_select(*this, b) || (is_const(b) && nodes_[a].op == Op::Select && const_select(*this, a))) {
    if (is_const(b)) std::swap(a, b);
    const Node s = nodes_[b];
    return select(s.a, bxor(pick(*this, a, s.a, true), s.b), bxor(pick(*this, a, s.a, false), s.c));
  }
  if (is_const(b) && value(b) == 0) return a;
  // (x ^ c1) ^ c2 = x ^ (c1 ^ c2): a negated negation is the value itself.
  if (is_const(b) && nodes_[a].op == Op::Xor && is_const(nodes_[a].b)) {
    return bxor(nodes_[a].a, constant(value(nodes_[a].b) ^ value(b), w));
  }
  return make({Op::Xor, static_cast<std::uint8_t>(w), a, b});
}

TermId Terms::add(TermId a, TermId b) {
  if (raw_) return plain({Op::Add, nodes_[a].width, a, b});
  const int w = nodes_[a].width;
  if (is_const(a) && is_const(b)) return constant(value(a) + value(b), w);
  if (is_const(a)) std::swap(a, b);
  if (is_const(b)) {
    if (value(b) == 0) return a;
    // Adding the sign bit of a 32-bit word flips it, as xor does.
    if (w == 32 && value(b) == 0x80000000u) return bxor(a, b);
    if (nodes_[a].op == Op::Add && is_const(nodes_[a].b)) {
      return add(nodes_[a].a, constant(value(nodes_[a].b) + value(b), w));
    }
    if (const_select(*this, a)) {
      const Node s = nodes_[a];
      return select(s.a, add(s.b, b), add(s.c, b));
    }
  } else if (a > b) {
    std::swap(a, b);
  }
  return make({Op::Add, static_cast<std::uint8_t>(w), a, b});
}

TermId Terms::sub(TermId a, TermId b) {
  if (raw_) return plain({Op::Sub, nodes_[a].width, a, b});
  const int w = nodes_[a].width;
  if (a == b) return constant(0, w);
  if (is_const(b)) return add(a, constant(~value(b) + 1, w));
  if (is_const(a) && const_select(*this, b)) {
    const Node s = nodes_[b];
    return select(s.a, sub(a, s.b), sub(a, s.c));
  }
  return make({Op::Sub, static_cast<std::uint8_t>(w), a, b});
}

TermId Terms::mul(TermId a, TermId b) {
  if (raw_) return plain({Op::Mul, nodes_[a].width, a, b});
  const int w = nodes_[a].width;
  if (is_const(a) && is_const(b)) return constant(value(a) * value(b), w);
  if (is_const(a)) std::swap(a, b);
  if (is_const(b) && value(b) == 1) return a;
  if (is_const(b) && const_select(*this, a)) {
    const Node s = nodes_[a];
    return select(s.a, mul(s.b, b), mul(s.c, b));
  }
  return make({Op::Mul, static_cast<std::uint8_t>(w), a, b});
}

TermId Terms::shl(TermId a, unsigned n) {
  if (raw_) return plain({Op::Shl, nodes_[a].width, a, 0, 0, n});
  const int w = nodes_[a].width;
  if (n == 0) return a;
  if (is_const(a)) return constant(n >= 64 ? 0 : value(a) << n, w);
  if (const_select(*this, a)) {
    const Node s = nodes_[a];
    return select(s.a, shl(s.b, n), shl(s.c, n));
  }
  return make({Op::Shl, static_cast<std::uint8_t>(w), a, 0, 0, n});
}

TermId Terms::shr(TermId a, unsigned n) {
  if (raw_) return plain({Op::Shr, nodes_[a].width, a, 0, 0, n});
  const int w = nodes_[a].width;
  if (n == 0) return a;
  if (is_const(a)) return constant(n >= 64 ? 0 : value(a) >> n, w);
  // The upper half of a word put together from two halves (a reload of an
  // 8-byte store): shifts go into an or; a zero-extended value shifted out
  // whole is 0; one shifted up and back down where it fits is itself.
  const Node x = nodes_[a];
  if (x.op == Op::Or) return bor(shr(x.a, n), shr(x.b, n));
  if (x.op == Op::Zext && nodes_[x.a].width <= static_cast<int>(n)) return constant(0, w);
  if (x.op == Op::Shl && x.k == n && nodes_[x.a].op == Op::Zext &&
      nodes_[nodes_[x.a].a].width + static_cast<int>(n) <= w) {
    return x.a;
  }
  return make({Op::Shr, static_cast<std::uint8_t>(w), a, 0, 0, n});
}

TermId Terms::sar(TermId a, unsigned n) {
  if (raw_) return plain({Op::Sar, nodes_[a].width, a, 0, 0, n});
  const int w = nodes_[a].width;
  if (n == 0) return a;
  if (is_const(a)) {
    return constant(static_cast<std::uint64_t>(signed_value(value(a), w) >> std::min(n, 63u)), w);
  }
  return make({Op::Sar, static_cast<std::uint8_t>(w), a, 0, 0, n});
}

TermId Terms::zext(TermId a, int width) {
  const Node n = nodes_[a];
  if (n.width == width) return a;
  if (raw_) return plain({n.width > width ? Op::Trunc : Op::Zext, static_cast<std::uint8_t>(width), a});
  if (n.width > width) return trunc(a, width);
  if (n.op == Op::Const) return constant(n.k, width);
  if (n.op == Op::Zext) return zext(n.a, width);
  if (const_select(*this, a)) return select(n.a, zext(n.b, width), zext(n.c, width));
  return make({Op::Zext, static_cast<std::uint8_t>(width), a});
}

TermId Terms::sext(TermId a, int width) {
  const Node n = nodes_[a];
  if (n.width == width) return a;
  if (raw_) return plain({n.width > width ? Op::Trunc : Op::Sext, static_cast<std::uint8_t>(width), a});
  if (n.width > width) return trunc(a, width);
  if (n.op == Op::Const) return constant(static_cast<std::uint64_t>(signed_value(n.k, n.width)), width);
  if (n.op == Op::Sext) return sext(n.a, width);
  if (const_select(*this, a)) return select(n.a, sext(n.b, width), sext(n.c, width));
  return make({Op::Sext, static_cast<std::uint8_t>(width), a});
}

TermId Terms::trunc(TermId a, int width) {
  const Node n = nodes_[a];
  if (n.width == width) return a;
  if (raw_) return plain({n.width > width ? Op::Trunc : Op::Zext, static_cast<std::uint8_t>(width), a});
  if (n.width < width) return zext(a, width);
  switch (n.op) {
    case Op::Const: return constant(n.k, width);
    case Op::Zext:
    case Op::Sext:
      if (nodes_[n.a].width >= width) return trunc(n.a, width);
      return n.op == Op::Zext ? zext(n.a, width) : sext(n.a, width);
    case Op::Trunc: return trunc(n.a, width);
    // The low bits of these depend on the low bits of the operands only.
    case Op::Select: return select(n.a, trunc(n.b, width), trunc(n.c, width));
    case Op::And: return band(trunc(n.a, width), trunc(n.b, width));
    case Op::Or: return bor(trunc(n.a, width), trunc(n.b, width));
    case Op::Xor: return bxor(trunc(n.a, width), trunc(n.b, width));
    case Op::Add: return add(trunc(n.a, width), trunc(n.b, width));
    case Op::Sub: return sub(trunc(n.a, width), trunc(n.b, width));
    // The low bits of a value shifted up are the low bits of the value
    // shifted, 0 when it is shifted past them (the low half of a word put
    // together from two halves).
    case Op::Shl:
      return n.k >= static_cast<std::uint64_t>(width) ? constant(0, width)
                                                      : shl(trunc(n.a, width), static_cast<unsigned>(n.k));
    default: break;
  }
  return make({Op::Trunc, static_cast<std::uint8_t>(width), a});
}

// ---- rebuilding -----------------------------------------------------------------

namespace {

// Rebuilds node n with new operands through the constructors.
TermId remake(Terms& t, const Node& n, TermId a, TermId b, TermId c) {
  // Calling the constructors instead of interning directly is what lets a changed operand trigger
  // folding. Shift counts, the call index and conversion widths come from the old node. Leaves
  // give 0, so callers must deal with them first.
  switch (n.op) {
    case Op::Const:
    case Op::Input:
    case Op::Opaque: return 0;
    case Op::FAdd: return t.fadd(a, b);
    case Op::FSub: return t.fsub(a, b);
    case Op::FMul: return t.fmul(a, b);
    case Op::FDiv: return t.fdiv(a, b);
    case Op::FSqrt: return t.fsqrt(a);
    case Op::ItoF: return t.itof(a);
    case Op::FtoI: return t.ftoi(a);
    case Op::Call: return t.call(n.k, a, b);
    case Op::FLt: return t.flt(a, b);
    case Op::FLe: return t.fle(a, b);
    case Op::FEq: return t.feq(a, b);
    case Op::FUn: return t.funordered(a, b);
    case Op::IEq: return t.ieq(a, b);
    case Op::IUlt: return t.iult(a, b);
    case Op::ISlt: return t.islt(a, b);
    case Op::Not: return t.lnot(a);
    case Op::And1: return t.land(a, b);
    case Op::Or1: return t.lor(a, b);
    case Op::Select: return t.select(a, b, c);
    case Op::And: return t.band(a, b);
    case Op::Or: return t.bor(a, b);
    case Op::Xor: return t.bxor(a, b);
    case Op::Add: return t.add(a, b);
    case Op::Sub: return t.sub(a, b);
    case Op::Mul: return t.mul(a, b);
    case Op::Shl: return t.shl(a, static_cast<unsigned>(n.k));
    case Op::Shr: return t.shr(a, static_cast<unsigned>(n.k));
    case Op::Sar: return t.sar(a, static_cast<unsigned>(n.k));
    case Op::Zext: return t.zext(a, n.width);
    case Op::Sext: return t.sext(a, n.width);
    case Op::Trunc: return t.trunc(a, n.width);
  }
  return 0;
}

template <class F>
TermId rebuild(Terms& t, TermId id, std::unordered_map<TermId, TermId>& memo, const F& leaf) {
  if (id == 0) return 0;
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  t.spend();
  TermId out;
  if (auto fixed = leaf(id)) {
    out = *fixed;
  } else {
    const Node n = t[id];
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) {
      out = id;
    } else {
      const TermId a = rebuild(t, n.a, memo, leaf);
      const TermId b = rebuild(t, n.b, memo, leaf);
      const TermId c = rebuild(t, n.c, memo, leaf);
      out = (a == n.a && b == n.b && c == n.c) ? id : remake(t, n, a, b, c);
    }
  }
  memo.emplace(id, out);
  return out;
}

}  // namespace

TermId Terms::assume(TermId id, const std::unordered_map<TermId, bool>& fixed) {
  std::unordered_map<TermId, TermId> memo;
  const TermId out = rebuild(*this, id, memo, [&](TermId x) -> std::optional<TermId> {
    if (auto it = fixed.find(x); it != fixed.end()) return truth(it->second);
    return std::nullopt;
  });
  return out;
}

namespace {

// A bit operation with a constant that leaves bits 0 to 30 as they are (a
// negation, an absolute value): a NaN stays a NaN and a number the same
// number, whatever else it changes. Constants are the second operand.
bool sign_only(const Terms& t, const Node& n) {
  if (n.width != 32 || !t.is_const(n.b)) return false;
  const std::uint64_t c = t.value(n.b);
  switch (n.op) {
    case Op::Xor:
    // For xor and or the constant may be 0x80000000 or 0; for the and case below it may be
    // 0x7FFFFFFF or all ones.
    case Op::Or: return (c & 0x7FFFFFFFu) == 0;
    case Op::And: return (c | 0x80000000u) == 0xFFFFFFFFu;
    default: return false;
  }
}

}  // namespace

// go(x, open) is a term that equals x for every input, or, with `open`, is
// a NaN exactly where x is a NaN and equals it elsewhere ("equal up to NaN
// bits"). An operation passes that looser relation from its result to its
// operands only when operands equal up to NaN bits give results equal up to
// NaN bits (float arithmetic; a selection's chosen values; sign-bit
// operations) or exactly equal results (float comparisons: every NaN is
// unordered); everywhere else its operands must be exactly equal.
TermId commute(Terms& t, TermId id, bool nan_open) {
  CommuteMemo memo;
  return commute(t, id, nan_open, memo);
}

TermId commute(Terms& t, TermId id, bool nan_open, CommuteMemo& kept) {
  auto& memo = kept.memo;
  std::function<TermId(TermId, bool)> go = [&](TermId x, bool open) -> TermId {
    if (x == 0) return 0;
    const Node n = t[x];
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) return x;
    open = open && n.width == 32;  // NaN bits belong to 32-bit floats only
    if (auto it = memo[open].find(x); it != memo[open].end()) return it->second;
    t.spend();
    bool oa = false, ob = false, oc = false;
    switch (n.op) {
      case Op::FAdd:
      case Op::FSub:
      case Op::FMul:
      case Op::FDiv:
      case Op::FSqrt: oa = ob = open; break;
      case Op::FLt:
      case Op::FLe:
      case Op::FEq:
      case Op::FUn: oa = ob = true; break;
      case Op::Select: ob = oc = open; break;  // the condition stays exact
      case Op::Xor:
      case Op::Or:
      case Op::And: oa = open && sign_only(t, n); break;
      default: break;  // integer and bit operations, conversions, calls, narrower values
    }
    TermId a = go(n.a, oa), b = go(n.b, ob);
    const TermId c = go(n.c, oc);
    // a + b and b + a differ only when both are NaNs, and then both are NaNs.
    if (open && (n.op == Op::FAdd || n.op == Op::FMul) && a > b) std::swap(a, b);
    const TermId out = (a == n.a && b == n.b && c == n.c) ? x : remake(t, n, a, b, c);
    memo[open].emplace(x, out);
    return out;
  };
  return go(id, nan_open);
}

// ---- equality ---------------------------------------------------------------------

TermId Terms::first_atom(TermId x) {
  if (x == 0) return 0;
  if (first_atom_.size() <= x) first_atom_.resize(nodes_.size(), 0);
  if (first_atom_[x] != 0) return first_atom_[x] - 1;
  spend();
  const Node n = nodes_[x];
  TermId r = 0;
  if (is_atom(n.op)) {
    r = x;
  } else if (n.op != Op::Const && n.op != Op::Input && n.op != Op::Opaque) {
    // Depth is bounded (kMaxDepth), and so is this recursion.
    r = first_atom(n.a);
    if (r == 0) r = first_atom(n.b);
    if (r == 0) r = first_atom(n.c);
  }
  if (first_atom_.size() <= x) first_atom_.resize(nodes_.size(), 0);
  first_atom_[x] = r + 1;
  return r;
}

bool Terms::holds_opaque(TermId t) {
  std::vector<TermId> stack{t};
  std::unordered_map<TermId, bool> seen;
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.emplace(x, true).second) continue;
    spend();
    const Node& n = nodes_[x];
    if (n.op == Op::Opaque) return true;
    if (n.op == Op::Const || n.op == Op::Input) continue;
    stack.insert(stack.end(), {n.a, n.b, n.c});
  }
  return false;
}

TermId first_atom(Terms& t, TermId a, TermId b) {
  const TermId r = t.first_atom(a);
  return r != 0 ? r : t.first_atom(b);
}

std::pair<TermId, TermId> first_difference(Terms& t, TermId a, TermId b, bool commuted);

namespace {

// unknown means a limit was reached, not that a difference was found.
enum class Same { yes, no, unknown };

// Splits on the first comparison where the two terms first differ (or
// anywhere, when the difference holds none), case by case; a case whose
// terms differ without a comparison left to split on settles "no".
Same decide(Terms& t, TermId a, TermId b, int depth, std::size_t& budget) {
  if (a == b) return Same::yes;
  const auto [da, db] = first_difference(t, a, b);
  TermId atom = first_atom(t, da, db);
  if (atom == 0) atom = first_atom(t, a, b);
  if (atom == 0) return Same::no;
  if (depth >= 12 || budget == 0) return Same::unknown;
  --budget;
  const Node n = t[atom];
  std::vector<std::unordered_map<TermId, bool>> cases;
  if (is_float_atom(n.op)) {
    // Four outcomes for the pair (x, y): less, equal, greater, unordered.
    const TermId x = n.a, y = n.b;
    const TermId lt = t.flt(x, y), gt = t.flt(y, x), le = t.fle(x, y), ge = t.fle(y, x);
    const TermId eq = t.feq(x, y), un = t.funordered(x, y);
    for (int o = 0; o < 4; ++o) {
      cases.push_back(
          {{lt, o == 0}, {eq, o == 1}, {gt, o == 2}, {un, o == 3}, {le, o <= 1}, {ge, o == 1 || o == 2}});
    }
  } else {
    cases.push_back({{atom, true}});
    cases.push_back({{atom, false}});
  }
  bool unknown = false;
  for (const auto& fixed : cases) {
    switch (decide(t, t.assume(a, fixed), t.assume(b, fixed), depth + 1, budget)) {
      case Same::no: return Same::no;
      case Same::unknown: unknown = true; break;
      case Same::yes: break;
    }
  }
  return unknown ? Same::unknown : Same::yes;
}

}  // namespace

bool equal(Terms& t, TermId a, TermId b, bool* undecided) {
  // This allows at most 4096 splits for one pair of terms. A false result with undecided also
  // false means some case ended in different terms with no comparison left.
  std::size_t budget = 4096;
  const Same r = decide(t, a, b, 0, budget);
  if (undecided) *undecided = r == Same::unknown;
  return r == Same::yes;
}

std::pair<TermId, TermId> first_difference(Terms& t, TermId a, TermId b, bool commuted) {
  while (a != b) {
    t.spend();
    const Node& x = t[a];
    const Node& y = t[b];
    if (x.op != y.op || x.width != y.width || x.k != y.k) break;
    if (commuted && (x.op == Op::FAdd || x.op == Op::FMul)) {
      if (x.a == y.b) {
        a = x.b;
        b = y.a;
        continue;
      }
      if (x.b == y.a) {
        a = x.a;
        b = y.b;
        continue;
      }
    }
    if (x.a != y.a) {
      a = x.a;
      b = y.a;
      continue;
    }
    if (x.b != y.b) {
      a = x.b;
      b = y.b;
      continue;
    }
    if (x.c != y.c) {
      a = x.c;
      b = y.c;
      continue;
    }
    break;
  }
  return {a, b};
}

// ---- evaluation -----------------------------------------------------------------

namespace {

float as_float(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
std::uint64_t as_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// x86 scalar operations with a as the destination operand.
#define KP_SSE(NAME, INSN)                  \
  float NAME(float a, float b) {            \
    asm(INSN " %1, %0" : "+x"(a) : "x"(b)); \
    return a;                               \
  }
// Explicit instructions fix which operand is the destination. A plain C++ addition could be
// compiled with the operands swapped, which changes the resulting bits when both are NaNs.
KP_SSE(sse_add, "addss")
KP_SSE(sse_sub, "subss")
KP_SSE(sse_mul, "mulss")
KP_SSE(sse_div, "divss")
#undef KP_SSE

float sse_sqrt(float a) {
  // The register is read as well as written, since sqrtss replaces only its low lane, so it needs
  // a starting value.
  float r = 0;
  asm("sqrtss %1, %0" : "+x"(r) : "x"(a));
  return r;
}

std::uint64_t eval(const Terms& t, TermId id, const LeafBits& leaf,
                   std::unordered_map<TermId, std::uint64_t>& memo, bool opaque) {
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  const Node& n = t[id];
  auto E = [&](TermId x) { return eval(t, x, leaf, memo, opaque); };
  const std::uint64_t m = mask(n.width);
  std::uint64_t r = 0;
  switch (n.op) {
    case Op::Const: r = n.k; break;
    case Op::Input: r = leaf(static_cast<std::uint32_t>(n.k >> 32), static_cast<std::uint32_t>(n.k)); break;
    case Op::Opaque:
      if (!opaque) throw std::domain_error("an undefined value has no bits");
      r = leaf(kOpaqueLeaf, static_cast<std::uint32_t>(n.k));
      break;
    case Op::FAdd: r = as_bits(sse_add(as_float(E(n.a)), as_float(E(n.b)))); break;
    case Op::FSub: r = as_bits(sse_sub(as_float(E(n.a)), as_float(E(n.b)))); break;
    case Op::FMul: r = as_bits(sse_mul(as_float(E(n.a)), as_float(E(n.b)))); break;
    case Op::FDiv: r = as_bits(sse_div(as_float(E(n.a)), as_float(E(n.b)))); break;
    case Op::FSqrt: r = as_bits(sse_sqrt(as_float(E(n.a)))); break;
    case Op::ItoF: {
      const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(E(n.a)));
      float f;
      asm("cvtsi2ss %1, %0" : "=x"(f) : "r"(x));
      r = as_bits(f);
      break;
    }
    case Op::FtoI: {
      std::int32_t i;
      asm("cvttss2si %1, %0" : "=r"(i) : "x"(as_float(E(n.a))));
      r = static_cast<std::uint32_t>(i);
      break;
    }
    case Op::Call: {
      const float a = as_float(E(n.a));
      switch (n.k) {
        case 0: r = as_bits(::logf(a)); break;
        case 1: r = as_bits(::expf(a)); break;
        default: r = as_bits(::fmodf(a, as_float(E(n.b)))); break;
      }
      break;
    }
    case Op::FLt: r = as_float(E(n.a)) < as_float(E(n.b)); break;
    case Op::FLe: r = as_float(E(n.a)) <= as_float(E(n.b)); break;
    case Op::FEq: r = as_float(E(n.a)) == as_float(E(n.b)); break;
    case Op::FUn: r = std::isnan(as_float(E(n.a))) || std::isnan(as_float(E(n.b))); break;
    case Op::IEq: r = E(n.a) == E(n.b); break;
    case Op::IUlt: r = E(n.a) < E(n.b); break;
    case Op::ISlt: {
      const int w = t[n.a].width;
      r = signed_value(E(n.a), w) < signed_value(E(n.b), w);
      break;
    }
    case Op::Not: r = !E(n.a); break;
    case Op::And1: r = E(n.a) && E(n.b); break;
    case Op::Or1: r = E(n.a) || E(n.b); break;
    case Op::Select: r = E(n.a) ? E(n.b) : E(n.c); break;
    case Op::And: r = E(n.a) & E(n.b); break;
    case Op::Or: r = E(n.a) | E(n.b); break;
    case Op::Xor: r = E(n.a) ^ E(n.b); break;
    case Op::Add: r = E(n.a) + E(n.b); break;
    case Op::Sub: r = E(n.a) - E(n.b); break;
    case Op::Mul: r = E(n.a) * E(n.b); break;
    case Op::Shl: r = n.k >= 64 ? 0 : E(n.a) << n.k; break;
    case Op::Shr: r = n.k >= 64 ? 0 : E(n.a) >> n.k; break;
    case Op::Sar:
      r = static_cast<std::uint64_t>(signed_value(E(n.a), t[n.a].width) >> std::min<std::uint64_t>(n.k, 63));
      break;
    case Op::Zext: r = E(n.a); break;
    case Op::Sext: r = static_cast<std::uint64_t>(signed_value(E(n.a), t[n.a].width)); break;
    case Op::Trunc: r = E(n.a); break;
  }
  r &= m;
  memo.emplace(id, r);
  return r;
}

}  // namespace

std::uint64_t evaluate(const Terms& t, TermId id, const LeafBits& leaf) {
  std::unordered_map<TermId, std::uint64_t> memo;
  return eval(t, id, leaf, memo, false);
}

void evaluate_all(const Terms& t, const std::vector<TermId>& roots, const LeafBits& leaf,
                  std::unordered_map<TermId, std::uint64_t>& bits) {
  for (TermId r : roots) eval(t, r, leaf, bits, true);
}

std::uint64_t evaluate(Terms& t, TermId id, const LeafBits& leaf, bool opaque_too) {
  std::unordered_map<TermId, std::uint64_t> memo;
  std::uint64_t r;
  try {
    r = eval(t, id, leaf, memo, opaque_too);
  } catch (const std::domain_error&) {  // an opaque value stopped the walk
    t.spend(memo.size() + 1);
    throw;
  }
  t.spend(memo.size() + 1);
  return r;
}

// ---- text -------------------------------------------------------------------------

namespace {

void put_const(std::string& out, const Node& n) {
  char buf[64];
  if (n.width == 1) {
    out += n.k ? "true" : "false";
  } else if (n.width == 32) {
    // Nodes do not record whether 32 bits are an integer or a float, so both readings are printed:
    // 1.0 appears as 0x3F800000(1). Nine significant digits are enough to identify a float.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(n.k));
    std::snprintf(buf, sizeof buf, "0x%08llX(%.9g)", static_cast<unsigned long long>(n.k), double(f));
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(n.k));
    out += buf;
  }
}

// The text between the operands of a binary operation written infix, or
// null for the others.
const char* infix(Op op) {
  switch (op) {
    case Op::FAdd: return " + ";
    case Op::FSub: return " - ";
    case Op::FMul: return " * ";
    case Op::FDiv: return " / ";
    case Op::FLt: return " < ";
    case Op::FLe: return " <= ";
    case Op::FEq: return " == ";
    case Op::IEq: return " ==int ";
    case Op::IUlt: return " <unsigned ";
    case Op::ISlt: return " <int ";
    case Op::And1: return " && ";
    case Op::Or1: return " || ";
    case Op::And: return " & ";
    case Op::Or: return " | ";
    case Op::Xor: return " ^ ";
    case Op::Add: return " +int ";
    case Op::Sub: return " -int ";
    case Op::Mul: return " *int ";
    default: return nullptr;
  }
}

// The name of an operation written as a function of its operands, or null.
std::string prefix(const Node& n) {
  switch (n.op) {
    case Op::FSqrt: return "sqrt";
    case Op::ItoF: return "float";
    case Op::FtoI: return "int";
    case Op::Call: return call_name(n.k);
    case Op::FUn: return "unordered";
    case Op::Zext: return "zext" + std::to_string(n.width);
    case Op::Sext: return "sext" + std::to_string(n.width);
    case Op::Trunc: return "low" + std::to_string(n.width);
    default: return "";
  }
}

void put(const Terms& t, TermId id, const LeafName& leaf, std::string& out, std::size_t limit) {
  if (out.size() > limit) return;
  const Node& n = t[id];
  auto operand = [&](TermId x) { put(t, x, leaf, out, limit); };
  const bool negation = n.op == Op::Xor && n.width == 32 && t.is_const(n.b) && t.value(n.b) == 0x80000000u;
  if (const char* op = infix(n.op); op != nullptr && !negation) {
    out += '(';
    operand(n.a);
    out += op;
    operand(n.b);
    out += ')';
    return;
  }
  if (const std::string name = prefix(n); !name.empty()) {
    out += name + '(';
    operand(n.a);
    if (n.b != 0) {
      out += ", ";
      operand(n.b);
    }
    out += ')';
    return;
  }
  switch (n.op) {
    case Op::Const: put_const(out, n); break;
    case Op::Input:
      out += leaf(static_cast<std::uint32_t>(n.k >> 32), static_cast<std::uint32_t>(n.k));
      break;
    case Op::Opaque: out += "undefined#" + std::to_string(n.k); break;
    case Op::Not:
    case Op::Xor:  // the negation
      out += n.op == Op::Not ? '!' : '-';
      operand(n.a);
      break;
    case Op::Select:
      out += '(';
      operand(n.a);
      out += " ? ";
      operand(n.b);
      out += " : ";
      operand(n.c);
      out += ')';
      break;
    case Op::Shl:
    case Op::Shr:
    case Op::Sar:
      out += '(';
      operand(n.a);
      out += (n.op == Op::Shl ? " << " : n.op == Op::Shr ? " >> " : " >>s ") + std::to_string(n.k) + ')';
      break;
    default: break;
  }
}

}  // namespace

std::string show(const Terms& t, TermId id, const LeafName& leaf, std::size_t limit) {
  std::string out;
  put(t, id, leaf, out, limit);
  // Trims the overshoot that put permits. The marker comes on top of the limit, so a cut text is
  // four characters longer than it.
  if (out.size() > limit) {
    out.resize(limit);
    out += " ...";
  }
  return out;
}

}  // namespace kp::prover
