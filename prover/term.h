// Terms: the values a kernel computes, as hash-consed expression graphs over
// its input elements. Both sides of a proof build terms in one table: the
// reference model (through models/definitions.h) and the symbolic run of the
// library's machine code. Equal ids mean equal expressions.
//
// Widths are in bits: 1 (a predicate), 8, 32 or 64. Float operations work on
// 32-bit terms and mean the x86 SSE operation of that name, operands in
// order: FAdd(a, b) is addss with a as destination, so a NaN in a wins over
// one in b. Constructors apply the bit-level rules listed in docs/prove.md
// and fold constants; nothing else is ever rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernelpack/platform.hpp"

namespace kp::prover {

using TermId = std::uint32_t;

enum class Op : std::uint8_t {
  Const,   // k: the bits
  Input,   // k: slot << 32 | element; the value an input element holds
  Opaque,  // k: a number; a value nothing is known of (caller's registers, scratch)
  // 32-bit float, x86 semantics, operand order kept
  FAdd,
  FSub,
  FMul,
  FDiv,
  FSqrt,
  ItoF,  // cvtsi2ss: int32 to float32, nearest even
  FtoI,  // cvttss2si: truncation, platform::kBadConversionBits for NaN, infinities, out of range
  Call,  // k: index of the maths function; a (and b): its arguments
  // predicates (width 1)
  FLt,
  FLe,
  FEq,
  FUn,  // ordered <, <=, ==; unordered
  IEq,
  IUlt,
  ISlt,  // integer compares of equal-width terms
  Not,
  And1,
  Or1,
  // bit vectors
  Select,  // a ? b : c, a a predicate
  And,
  Or,
  Xor,
  Add,
  Sub,
  Mul,
  Shl,
  Shr,
  Sar,  // by a constant amount (k)
  Zext,
  Sext,
  Trunc,  // to the term's width
};

struct Node {
  Op op;
  std::uint8_t width;
  TermId a = 0, b = 0, c = 0;
  std::uint64_t k = 0;
  std::uint32_t depth = 0;  // operations on the longest path to a leaf
  bool operator==(const Node&) const = default;
};

// No term is built deeper than this: everything that walks terms recurses,
// and a hostile library could otherwise chain millions of operations.
inline constexpr std::uint32_t kMaxDepth = 6000;

// One budget for all the work of a proof: every term built, every node a
// walk visits (rewriting under assumptions, commutation, the search for a
// comparison to split on or for the first difference, evaluation) and
// every instruction run draws from it, and the term table has a size
// bound. Past either, the walk at hand throws WorkBound: no library makes
// a proof run for hours or take memory without bound.
struct Budget {
  std::size_t work = 20'000'000;  // steps
  std::size_t terms = 1'000'000;  // nodes in the table
};
struct WorkBound {
  std::string why;
};

// Names of the maths functions a Call may stand for.
const char* call_name(std::uint64_t k);
std::uint64_t call_index(const char* name);  // ~0 when unknown
int call_arity(std::uint64_t k);

class Terms {
 public:
  explicit Terms(Budget budget = {});
  const Node& operator[](TermId t) const { return nodes_[t]; }
  std::size_t size() const { return nodes_.size(); }
  // Whether a term deeper than kMaxDepth was asked for (it was cut to a leaf).
  bool too_deep() const { return too_deep_; }
  // Raw terms, for the solvers' obligations (prover/smt): with `raw` set,
  // every constructor builds its operation as asked, without the rewrite
  // rules above; only operations on constants are carried out (by the
  // processor's instructions, as evaluate does), a selection on a constant
  // or between equal terms is decided, and a logical and/or/not with a
  // constant operand is decided.
  void set_raw(bool raw) { raw_ = raw; }
  bool raw() const { return raw_; }

  TermId constant(std::uint64_t bits, int width);
  TermId f32(std::uint32_t bits) { return constant(bits, 32); }
  TermId truth(bool v) { return constant(v, 1); }
  TermId input(std::uint32_t slot, std::uint32_t element, int width);
  TermId opaque(int width);

  // Addition and multiplication with a constant that is not a NaN keep the
  // constant second: which operand comes first only decides which NaN wins
  // when both are NaNs, so this order is exact.
  TermId fadd(TermId a, TermId b) { return make(ordered({Op::FAdd, 32, a, b})); }
  TermId fsub(TermId a, TermId b) { return make({Op::FSub, 32, a, b}); }
  TermId fmul(TermId a, TermId b) { return make(ordered({Op::FMul, 32, a, b})); }
  TermId fdiv(TermId a, TermId b) { return make({Op::FDiv, 32, a, b}); }
  TermId fsqrt(TermId a) { return make({Op::FSqrt, 32, a}); }
  TermId fneg(TermId a) { return bxor(a, f32(platform::kSignBit)); }
  TermId itof(TermId a);  // a constant converts to its float (cvtsi2ss)
  TermId ftoi(TermId a) { return make({Op::FtoI, 32, a}); }
  TermId call(std::uint64_t fn, TermId a, TermId b = 0) { return make({Op::Call, 32, a, b, 0, fn}); }
  // x86 maxps/minps: the first operand when it is greater (less), else the
  // second, so a NaN or a pair of zeros gives the second.
  TermId fmax(TermId a, TermId b) { return select(flt(b, a), a, b); }
  TermId fmin(TermId a, TermId b) { return select(flt(a, b), a, b); }

  TermId flt(TermId a, TermId b);
  TermId fle(TermId a, TermId b);
  TermId feq(TermId a, TermId b);
  TermId funordered(TermId a, TermId b);  // either is a NaN
  TermId ieq(TermId a, TermId b);
  TermId iult(TermId a, TermId b);
  TermId islt(TermId a, TermId b);
  TermId lnot(TermId p);
  TermId land(TermId p, TermId q);
  TermId lor(TermId p, TermId q);

  TermId select(TermId p, TermId a, TermId b);
  TermId band(TermId a, TermId b);
  TermId bor(TermId a, TermId b);
  TermId bxor(TermId a, TermId b);
  TermId andn(TermId a, TermId b) { return band(bxor(a, constant(~0ull, (*this)[a].width)), b); }  // ~a & b
  TermId add(TermId a, TermId b);
  TermId sub(TermId a, TermId b);
  TermId mul(TermId a, TermId b);
  TermId shl(TermId a, unsigned n);
  TermId shr(TermId a, unsigned n);
  TermId sar(TermId a, unsigned n);
  TermId zext(TermId a, int width);
  TermId sext(TermId a, int width);
  TermId trunc(TermId a, int width);
  // Low `width` bits of a, zero- or sign-extended back, as a 64-bit value.
  TermId resize(TermId a, int width) {
    return (*this)[a].width == width ? a : (*this)[a].width > width ? trunc(a, width) : zext(a, width);
  }

  bool is_const(TermId t) const { return nodes_[t].op == Op::Const; }
  std::uint64_t value(TermId t) const { return nodes_[t].k; }
  bool is_predicate(TermId t) const { return nodes_[t].width == 1; }

  // The term with every predicate atom in `fixed` replaced by its truth.
  TermId assume(TermId t, const std::unordered_map<TermId, bool>& fixed);
  // `n` steps of work; throws WorkBound past the budget.
  void spend(std::size_t n = 1) {
    work_ += n;
    if (work_ > budget_.work) over_work();
  }
  std::size_t work() const { return work_; }
  const Budget& budget() const { return budget_; }
  // The first comparison in t, depth first (a, then b, then c); 0 when
  // none. Kept for each term, so it is found once for all who ask.
  TermId first_atom(TermId t);
  // Whether an Opaque value is a leaf of t.
  bool holds_opaque(TermId t);

 private:
  TermId make(Node n);
  TermId plain(Node n);  // raw mode's construction
  Node ordered(Node n) const;
  TermId negated(TermId t);
  TermId and_or(Op op, TermId a, TermId b);
  bool both_negated(TermId a, TermId b);
  TermId within(TermId x, TermId p, bool v);
  TermId intern(const Node& n);
  std::vector<Node> nodes_;
  struct Hash {
    std::size_t operator()(const Node& n) const noexcept;
  };
  std::unordered_map<Node, TermId, Hash> index_;
  [[noreturn]] void over_work() const;
  std::uint64_t next_opaque_ = 0;
  Budget budget_;
  std::size_t work_ = 0;
  std::vector<TermId> first_atom_;  // by term: its first atom + 1, 1 for none, 0 not yet known
  bool too_deep_ = false;
  bool raw_ = false;
};

// Readable text of a term; `leaf` names Input terms. At most `limit`
// characters, the rest elided.
using LeafName = std::function<std::string(std::uint32_t slot, std::uint32_t element)>;
std::string show(const Terms& t, TermId id, const LeafName& leaf, std::size_t limit = 2000);

// The term with the operands of float additions and multiplications put in
// one fixed order wherever their order cannot show: beneath a float
// comparison, which treats every NaN alike, and, for an output whose NaN
// bits are open (`nan_open`), on the way to it through float arithmetic,
// the chosen values of selections and sign-bit operations only. Equal after
// this means equal up to which NaN a sum or product returns when two NaNs
// meet, and only where that changes nothing but the output's NaN bits; a
// bit test, integer or bit operation, conversion, maths call or narrower
// value on the way keeps the order exact (docs/prove.md).
TermId commute(Terms& t, TermId id, bool nan_open);
// The same, with the walk's results kept in `memo` for the next call: the
// output elements of a library share their sub-terms, and are walked once.
struct CommuteMemo {
  std::unordered_map<TermId, TermId> memo[2];  // by the relation needed: exact, up to NaN bits
};
TermId commute(Terms& t, TermId id, bool nan_open, CommuteMemo& memo);

// Whether a == b for every input. Terms that differ only in comparisons are
// decided by cases on the outcomes of each compared pair (less, equal,
// greater, unordered). `undecided` is set when there were too many pairs.
bool equal(Terms& t, TermId a, TermId b, bool* undecided = nullptr);

// The bits of a term for concrete inputs, each operation carried out by the
// processor's own instruction (addss with the first operand as destination,
// and so on) and the maths functions called. Opaque values have no bits:
// evaluating one throws std::domain_error.
using LeafBits = std::function<std::uint64_t(std::uint32_t slot, std::uint32_t element)>;
std::uint64_t evaluate(const Terms& t, TermId id, const LeafBits& leaf);
// The same, its work drawn from the table's budget; with `opaque_too`, an
// Opaque value's bits are leaf(kOpaqueLeaf, its number) in place of a throw.
inline constexpr std::uint32_t kOpaqueLeaf = ~0u;
// The slot of an Input that stands for where the host put a region (the
// stack, a slot's buffer, the argument array, the library): kAddressLeaf |
// region. Never a slot of a kernel.
inline constexpr std::uint32_t kAddressLeaf = 0x40000000u;
std::uint64_t evaluate(Terms& t, TermId id, const LeafBits& leaf, bool opaque_too = false);
// The bits of every sub-term of the roots, into `bits`: Opaque values read
// as leaf(kOpaqueLeaf, their number).
void evaluate_all(const Terms& t, const std::vector<TermId>& roots, const LeafBits& leaf,
                  std::unordered_map<TermId, std::uint64_t>& bits);

// The first comparison (an atom a case split can decide) in a, then in b,
// depth first; 0 when there is none.
TermId first_atom(Terms& t, TermId a, TermId b = 0);

// The first place where a and b differ: the pair of sub-terms found by
// descending while operator and constant agree. With `commuted`, a sum or
// product that shares one operand on both sides descends into the other.
std::pair<TermId, TermId> first_difference(Terms& t, TermId a, TermId b, bool commuted = false);

}  // namespace kp::prover
