#include "aim.h"

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "kernelpack/platform.hpp"

namespace kp::prover::smt {
namespace {

using Inputs = std::map<Element, std::uint64_t>;

bool is_float_atom(Op op) { return op == Op::FLt || op == Op::FLe || op == Op::FEq || op == Op::FUn; }
bool is_atom(Op op) { return is_float_atom(op) || op == Op::IEq || op == Op::IUlt || op == Op::ISlt; }

struct In {
  Element at;
  int width = 32;
};

// The comparisons and input elements beneath some terms, each once, in
// the order a depth-first walk meets them.
struct Beneath {
  std::vector<TermId> atoms;
  std::vector<In> inputs;
  bool opaque = false;  // a value nothing is known of: no input decides the terms
};

Beneath beneath(Terms& t, std::vector<TermId> stack) {
  Beneath out;
  std::unordered_set<TermId> seen;
  std::set<Element> read;
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.insert(x).second) continue;
    t.spend();
    const Node& n = t[x];
    if (n.op == Op::Const) continue;
    out.opaque = out.opaque || n.op == Op::Opaque;
    if (n.op == Op::Input) {
      const Element at{static_cast<std::uint32_t>(n.k >> 32), static_cast<std::uint32_t>(n.k)};
      if (read.insert(at).second) out.inputs.push_back({at, n.width});
    }
    if (n.op == Op::Input || n.op == Op::Opaque) continue;
    if (is_atom(n.op)) out.atoms.push_back(x);
    stack.insert(stack.end(), {n.c, n.b, n.a});
  }
  return out;
}

// The comparisons in the two terms that read a or b (the pair where they
// part), innermost first: they decide where the difference shows.
std::vector<TermId> reading(Terms& t, TermId lib, TermId def, TermId a, TermId b) {
  std::unordered_map<TermId, bool> reaches;  // by term: whether a or b is it or beneath it
  std::vector<TermId> out;
  std::vector<std::pair<TermId, bool>> stack{{def, false}, {lib, false}};
  while (!stack.empty()) {
    const auto [x, ready] = stack.back();
    stack.pop_back();
    if (x == 0 || reaches.count(x)) continue;
    t.spend();
    const Node& n = t[x];
    if (x == a || x == b || n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) {
      reaches[x] = x == a || x == b;
      continue;
    }
    if (!ready) {
      stack.push_back({x, true});
      for (TermId y : {n.c, n.b, n.a}) stack.push_back({y, false});
      continue;
    }
    bool r = false;
    for (TermId y : {n.a, n.b, n.c}) r = r || (y != 0 && reaches[y]);
    reaches[x] = r;
    if (r && is_atom(n.op)) out.push_back(x);
  }
  return out;
}

// The values an input element takes in their order: a float's from -inf
// to +inf (-0.0 just below +0.0, NaNs left out), any other's as unsigned
// integers of its width. A rank is a value's place.
struct Line {
  bool floats = false;
  std::uint64_t lo = 0, hi = 0;
  std::uint64_t value(std::uint64_t r) const {
    if (!floats) return r;
    return r >= platform::kSignBit ? r - platform::kSignBit : platform::kSignBit | (0x7FFFFFFFu - r);
  }
  std::uint64_t rank(std::uint64_t v) const {
    if (!floats) return v;
    return v & platform::kSignBit ? 0x7FFFFFFFu - (v & 0x7FFFFFFFu) : v + platform::kSignBit;
  }
};

Line line_of(int width, bool floats) {
  if (width == 32 && floats) return {true, 0x007FFFFFu /* -inf */, 0xFF800000u /* +inf */};
  return {false, 0, width >= 64 ? ~0ull : (1ull << width) - 1};
}

// The outcome of the comparison's operands: 0 less, 1 equal, 2 greater,
// 3 unordered; integers by the comparison's own order.
int outcome(Terms& t, const Node& atom, const LeafBits& bits) {
  const std::uint64_t x = evaluate(t, atom.a, bits), y = evaluate(t, atom.b, bits);
  if (is_float_atom(atom.op)) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(x));
    const float g = std::bit_cast<float>(static_cast<std::uint32_t>(y));
    return f < g ? 0 : f == g ? 1 : f > g ? 2 : 3;
  }
  if (atom.op == Op::ISlt) {
    const int shift = 64 - t[atom.a].width;
    const auto sx = static_cast<std::int64_t>(x << shift) >> shift,
               sy = static_cast<std::int64_t>(y << shift) >> shift;
    return sx < sy ? 0 : sx == sy ? 1 : 2;
  }
  return x < y ? 0 : x == y ? 1 : 2;
}

bool apart(std::uint64_t a, std::uint64_t b, bool open) {
  return a != b && !(open && platform::is_nan(static_cast<std::uint32_t>(a)) &&
                     platform::is_nan(static_cast<std::uint32_t>(b)));
}

// The search's state: its tries left, and the first input that shows the
// element differing.
struct Search {
  Terms& t;
  const Obligation& e;
  int left = kAimedTries;
  std::optional<Witness> found;

  static LeafBits bits(const Inputs& in) {
    return [&in](std::uint32_t s, std::uint32_t i) {
      const auto it = in.find({s, i});
      return it == in.end() ? 0 : it->second;
    };
  }
  bool done() const { return found || left <= 0; }
  bool shows(const Inputs& in) {
    if (done()) return found.has_value();
    --left;
    const std::uint64_t lib = evaluate(t, e.library, bits(in)), def = evaluate(t, e.definition, bits(in));
    if (apart(lib, def, e.nan_open))
      found = Witness{{e.slot, e.element}, in, "aimed trials", lib, def, false};
    return found.has_value();
  }
  int outcome_at(const Node& atom, Inputs& in, const In& along, const Line& line, std::uint64_t r) {
    --left;
    in[along.at] = line.value(r);
    return outcome(t, atom, bits(in));
  }
};

// Along one input element, the others as in `in`: the points where the
// comparison's outcome changes, found by bisection between samples of its
// line that disagree, each tried with the two values on either side.
void turns(Search& s, const Node& atom, const In& along, Inputs in) {
  const Line line = line_of(along.width, is_float_atom(atom.op));
  std::vector<std::uint64_t> at{line.lo, line.hi, line.rank(0)};  // the zeros, and -0.0 for floats
  if (line.floats) at.push_back(line.rank(platform::kSignBit));
  for (std::uint64_t i = 1; i < 32; ++i) at.push_back(line.lo + (line.hi - line.lo) / 32 * i);
  if (!line.floats || !platform::is_nan(static_cast<std::uint32_t>(in[along.at])))
    at.push_back(std::min(line.rank(in[along.at]), line.hi));
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<int> o;
  for (std::uint64_t r : at) o.push_back(s.outcome_at(atom, in, along, line, r));
  for (std::size_t i = 0; i + 1 < at.size() && !s.done(); ++i) {
    if (o[i] == o[i + 1]) continue;
    std::uint64_t lo = at[i], hi = at[i + 1];
    while (hi - lo > 1 && !s.done()) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      (s.outcome_at(atom, in, along, line, mid) == o[i] ? lo : hi) = mid;
    }
    const std::uint64_t from = lo - std::min<std::uint64_t>(2, lo - line.lo);
    for (std::uint64_t r = from; r - from < 6 && r <= line.hi; ++r) {  // lo - 2 to hi + 2
      in[along.at] = line.value(r);
      if (s.shows(in)) return;
    }
  }
}

// Where x86 and the definitions part, and the conversions' edges.
constexpr std::uint32_t kSpecial[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                      0x7FC00000, 0xFFC00000, 0x7FC0A5A5, 0xFFE5A5A5, 0x7F80A5A5, 0xFFA5A5A5,
                                      0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF,
                                      0x4F000000, 0xCF000000, 0x4EFFFFFF, 0xCF000001};
// The ones that meet in pairs: signed zeros, NaNs of either sign and kind.
constexpr std::uint32_t kPaired[] = {0x00000000, 0x80000000, 0x7FC00000, 0xFFC0A5A5,
                                     0x7F80A5A5, 0x7F800000, 0xFF800000, 0x3F800000};
constexpr std::uint32_t kByte[] = {0x00, 0x01, 0x02, 0x80, 0xFF};

std::vector<std::uint64_t> specials(int width, bool paired) {
  if (width == 8) return {std::begin(kByte), std::end(kByte)};
  if (paired) return {std::begin(kPaired), std::end(kPaired)};
  return {std::begin(kSpecial), std::end(kSpecial)};
}

bool placement(const In& i) { return (i.at.first & kAddressLeaf) != 0; }

// Ordinary values: normal floats of magnitude 1/8 to 8 of either sign,
// bytes 0 or 1; where the host put a region, a page of its own in the
// lower half (never varied: a call does not choose it).
Inputs ordinary(const std::vector<In>& inputs, std::mt19937_64& rng) {
  Inputs out;
  for (const In& i : inputs) {
    const std::uint64_t r = rng();
    out[i.at] = placement(i)    ? 0x7F0000000000ull + ((i.at.first & ~kAddressLeaf) + 1ull) * 0x100000000ull
                : i.width == 8  ? r & 1
                : i.width != 32 ? r % 100 + 1
                                : (r & platform::kSignBit) | ((124 + (r >> 32) % 6) << 23) | (r & 0x007FFFFF);
  }
  return out;
}

void at_special_values(Search& s, const std::vector<In>& near, const std::vector<Inputs>& bases) {
  constexpr std::size_t kSingles = 32, kPairs = 6;
  for (const Inputs& base : bases) {
    for (std::size_t i = 0; i < near.size() && i < kSingles; ++i) {
      Inputs in = base;
      for (std::uint64_t v : specials(near[i].width, false)) {
        in[near[i].at] = v;
        if (s.shows(in)) return;
      }
    }
  }
  for (std::size_t i = 0; i < near.size() && i < kPairs; ++i) {
    for (std::size_t j = i + 1; j < near.size() && j < kPairs; ++j) {
      Inputs in = bases[0];
      for (std::uint64_t v : specials(near[i].width, true)) {
        for (std::uint64_t w : specials(near[j].width, true)) {
          in[near[i].at] = v;
          in[near[j].at] = w;
          if (s.shows(in)) return;
        }
      }
    }
  }
}

// The input elements a call gives, of those beneath some terms.
std::vector<In> called(Terms& t, std::vector<TermId> roots) {
  std::vector<In> out = beneath(t, std::move(roots)).inputs;
  out.erase(std::remove_if(out.begin(), out.end(), placement), out.end());
  return out;
}

std::optional<Witness> aim(Terms& terms, const Obligation& e) {
  const Beneath whole = beneath(terms, {e.library, e.definition});
  if (whole.opaque) return std::nullopt;  // no input decides the terms
  const auto [a, b] = first_difference(terms, e.library, e.definition, e.nan_open);
  if (a == b) return std::nullopt;
  const Beneath near = beneath(terms, {a, b});
  std::vector<In> near_in = called(terms, {a, b});
  if (near_in.empty()) near_in = called(terms, {e.library, e.definition});
  std::vector<TermId> atoms = near.atoms;
  for (TermId x : reading(terms, e.library, e.definition, a, b)) {
    if (std::find(atoms.begin(), atoms.end(), x) == atoms.end()) atoms.push_back(x);
  }
  if (atoms.empty()) atoms = whole.atoms;
  constexpr std::size_t kAtoms = 16, kAlong = 8;
  if (atoms.size() > kAtoms) atoms.resize(kAtoms);
  std::mt19937_64 rng(e.slot * 1000003ull + e.element);
  const std::vector<Inputs> bases{ordinary(whole.inputs, rng), ordinary(whole.inputs, rng),
                                  ordinary(whole.inputs, rng)};
  Search s{terms, e, kAimedTries, std::nullopt};
  for (TermId atom : atoms) {
    const std::vector<In> along = called(terms, {atom});
    for (std::size_t i = 0; i < along.size() && i < kAlong; ++i) {
      for (const Inputs& base : bases) turns(s, terms[atom], along[i], base);
    }
  }
  at_special_values(s, near_in, bases);
  if (s.found) s.found->undefined = std::any_of(whole.inputs.begin(), whole.inputs.end(), placement);
  return s.found;
}

}  // namespace

std::optional<Witness> aimed_trials(Terms& terms, const Obligation& element) {
  try {
    return aim(terms, element);
  } catch (const WorkBound&) {  // the proof's budget is spent: the solvers take the rest
    return std::nullopt;
  }
}

}  // namespace kp::prover::smt
