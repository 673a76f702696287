#include "cuts.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "draw.h"

namespace kp::prover::smt {
namespace {

constexpr int kDraws = 64;  // inputs every sub-term is evaluated on
constexpr std::size_t kMaxCandidates = 4000;
constexpr std::size_t kMaxTerms = 200000;  // beyond, no search: the elements are asked as they are
constexpr int kRounds = 8;                 // of cuts proved on cuts
constexpr unsigned kCutMs = 2000;          // a cut is small, or not worth its time
// The whole search's time and the text one round holds: a library can make
// thousands of candidates, each hard or each writing a long chain, and the
// search must cost it no more than a few limits, nor hold gigabytes.
constexpr unsigned kSearchMs = 4 * kCutMs;
constexpr std::size_t kRoundBytes = std::size_t{64} << 20;
using Clock = std::chrono::steady_clock;

struct Pair {
  TermId library, definition;
};

std::unordered_set<TermId> reach(const Terms& t, const std::vector<TermId>& roots) {
  std::unordered_set<TermId> seen;
  std::vector<TermId> stack(roots);
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.insert(x).second) continue;
    const Node& n = t[x];
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) continue;
    stack.insert(stack.end(), {n.a, n.b, n.c});
  }
  return seen;
}

// Every sub-term's bits on kDraws drawn inputs, hashed with its width: two
// terms equal for every input hash alike. `fixed` gets the terms that had
// one value on every draw.
std::unordered_map<TermId, std::uint64_t> signatures(const Terms& t, const std::vector<TermId>& roots,
                                                     std::unordered_set<TermId>& fixed) {
  std::unordered_map<TermId, std::uint64_t> sig, first;
  std::unordered_set<TermId> varied;
  std::mt19937_64 rng(0x6b70636375747321ull);
  for (int d = 0; d < kDraws; ++d) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> drawn;
    // Half the draws give every input one value (a sum of equal terms, a
    // dropped start), the rest each its own.
    const bool one = d % 2 == 1;
    const std::uint64_t fill = draw(rng, 32);
    const LeafBits leaf = [&](std::uint32_t s, std::uint32_t e) {
      auto [it, fresh] = drawn.try_emplace({s, e}, 0);
      if (fresh) {
        const bool input = s != kOpaqueLeaf && (s & kAddressLeaf) == 0;
        it->second = !input ? rng() : one ? fill : draw(rng, 32);
      }
      return it->second;
    };
    std::unordered_map<TermId, std::uint64_t> bits;
    evaluate_all(t, roots, leaf, bits);
    for (const auto& [id, v] : bits) {
      std::uint64_t& h = sig[id];
      if (d == 0) {
        h = 0xcbf29ce484222325ull ^ t[id].width;
        first[id] = v;
      } else if (first[id] != v) {
        varied.insert(id);
      }
      h = (h ^ v) * 0x100000001b3ull;
      h ^= h >> 29;
    }
  }
  for (const auto& [id, v] : first) {
    if (!varied.count(id)) fixed.insert(id);
  }
  return sig;
}

// Pairs of a library-only sub-term and a definition sub-term that agree on
// every draw: the shallow first, at most kMaxCandidates.
std::vector<Pair> candidates(const Terms& t, const std::vector<Obligation>& elements) {
  std::vector<TermId> lib_roots, def_roots, roots;
  for (const Obligation& e : elements) {
    lib_roots.push_back(e.library);
    def_roots.push_back(e.definition);
  }
  const std::unordered_set<TermId> lib = reach(t, lib_roots), def = reach(t, def_roots);
  if (lib.size() + def.size() > kMaxTerms) return {};
  roots = lib_roots;
  roots.insert(roots.end(), def_roots.begin(), def_roots.end());
  std::unordered_set<TermId> fixed;  // one value on every draw: it would match too much, left out
  std::unordered_map<TermId, std::uint64_t> sig;
  try {
    sig = signatures(t, roots, fixed);
  } catch (const std::exception&) {  // an input no draw can give (a budget, a domain): no cuts
    return {};
  }
  std::unordered_map<std::uint64_t, TermId> by_sig;
  for (TermId y : def) {
    const Op op = t[y].op;
    if (op == Op::Const || !sig.count(y) || fixed.count(y)) continue;
    auto [it, fresh] = by_sig.try_emplace(sig[y], y);
    if (!fresh && y < it->second) it->second = y;
  }
  std::vector<Pair> out;
  for (TermId x : lib) {
    const Op op = t[x].op;
    if (def.count(x) || op == Op::Const || op == Op::Input || op == Op::Opaque || !sig.count(x) ||
        fixed.count(x))
      continue;
    if (auto it = by_sig.find(sig[x]); it != by_sig.end() && it->second != x) out.push_back({x, it->second});
  }
  std::sort(out.begin(), out.end(), [&](const Pair& a, const Pair& b) {
    return t[a.library].depth != t[b.library].depth ? t[a.library].depth < t[b.library].depth
                                                    : a.library < b.library;
  });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

// The pending pairs with no other pending pair below them: asking one whose
// operands are still apart would only ask the solver to find the lower cut
// again, inside a larger circuit. Each term is looked at once per side.
std::vector<std::size_t> lowest(const Terms& t, const std::vector<Pair>& pairs,
                                const std::vector<std::size_t>& pending) {
  std::unordered_set<TermId> lib, def;
  for (std::size_t i : pending) {
    lib.insert(pairs[i].library);
    def.insert(pairs[i].definition);
  }
  // Whether a marked term lies strictly below root; memo for every term met.
  const auto below = [&](TermId root, const std::unordered_set<TermId>& marks,
                         std::unordered_map<TermId, bool>& memo) {
    std::vector<std::pair<TermId, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [x, ready] = stack.back();
      stack.pop_back();
      if (memo.count(x)) continue;
      const Node& n = t[x];
      if (!ready) {
        stack.push_back({x, true});
        for (TermId c : {n.a, n.b, n.c}) {
          if (c != 0 && !memo.count(c)) stack.push_back({c, false});
        }
        continue;
      }
      bool any = false;
      for (TermId c : {n.a, n.b, n.c}) {
        if (c != 0) any = any || marks.count(c) || memo.at(c);
      }
      memo[x] = any;
    }
    return memo.at(root);
  };
  std::unordered_map<TermId, bool> lib_memo, def_memo;
  std::vector<std::size_t> out;
  for (std::size_t i : pending) {
    if (!below(pairs[i].library, lib, lib_memo) && !below(pairs[i].definition, def, def_memo))
      out.push_back(i);
  }
  return out;
}

// One search's state: the candidates, each solver's pending ones and cuts,
// and the time left.
struct Search {
  const Terms& terms;
  std::vector<Pair> pairs;
  std::array<std::vector<std::size_t>, 2> pending;
  std::array<Cuts, 2> cuts;
  Clock::time_point end;
  const std::string& out;
  std::unordered_map<std::size_t, std::string> written;  // with `out`: each pair's text, as first written

  long long left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  }
  Query query(int k, std::size_t i) const {
    return write(terms, {0, 0, pairs[i].library, pairs[i].definition, false}, {}, true, cuts[k]);
  }

  // Solver k's queries of this round, into `queries`; which pairs they ask.
  std::vector<std::size_t> round(Solver s, std::vector<Query>& queries) {
    const int k = static_cast<int>(s);
    // A pair its cuts already make one term needs no cut of its own.
    std::vector<Obligation> asked_as;
    for (std::size_t i : pending[k]) asked_as.push_back({0, 0, pairs[i].library, pairs[i].definition, false});
    const std::vector<bool> one = one_term(terms, asked_as, cuts[k]);
    std::vector<std::size_t> open;
    for (std::size_t j = 0; j < one.size(); ++j) {
      if (!one[j]) open.push_back(pending[k][j]);
    }
    std::vector<std::size_t> which = lowest(terms, pairs, open);
    // What does not fit in this round's text waits for the next.
    std::size_t bytes = 0, fit = 0;
    for (; fit < which.size() && bytes < kRoundBytes && left() > 0; ++fit) {
      queries.push_back(query(k, which[fit]));
      bytes += queries.back().text.size();
    }
    which.resize(fit);
    const std::unordered_set<std::size_t> now(which.begin(), which.end());
    pending[k].clear();
    for (std::size_t i : open) {
      if (!now.count(i)) pending[k].push_back(i);
    }
    for (std::size_t j = 0; j < which.size() && !out.empty(); ++j) {
      const std::string& text = queries[j].text;
      auto [it, fresh] = written.try_emplace(which[j], text);
      if (fresh || it->second != text)
        std::ofstream(out + std::to_string(which[j]) + (fresh ? "" : "." + std::string(name(s))) + ".smt2")
            << text;
    }
    return which;
  }
};

}  // namespace

std::array<Cuts, 2> find_cuts(const Terms& terms, const std::vector<Obligation>& elements,
                              const std::vector<Solver>& asked, const Limits& limits, CutFigures& fig,
                              const std::string& out) {
  if (asked.empty()) return {};
  Search search{terms, {}, {}, {}, Clock::now() + std::chrono::milliseconds(std::min(limits.ms, kSearchMs)),
                out,   {}};
  search.pairs = candidates(terms, elements);
  fig.candidates = search.pairs.size();
  for (Solver s : asked) {
    for (std::size_t i = 0; i < search.pairs.size(); ++i) search.pending[static_cast<int>(s)].push_back(i);
  }
  Limits lim = limits;
  lim.ms = std::min(lim.ms, kCutMs);
  lim.give_up = false;
  for (int r = 0; r < kRounds && search.left() > 0; ++r) {
    std::array<std::vector<Query>, 2> queries;
    std::array<std::vector<std::size_t>, 2> which;
    std::vector<Work> work;
    for (Solver s : asked) which[static_cast<int>(s)] = search.round(s, queries[static_cast<int>(s)]);
    for (Solver s : asked) {
      Work w{s, {}};
      for (const Query& q : queries[static_cast<int>(s)]) w.queries.push_back(&q);
      if (!w.queries.empty()) work.push_back(std::move(w));
    }
    if (work.empty() || search.left() <= 0) break;
    lim.total_ms = static_cast<unsigned>(search.left());
    const std::vector<Batch> got = check(work, lim);
    for (std::size_t b = 0; b < work.size(); ++b) {
      const int k = static_cast<int>(work[b].solver);
      fig.asked[k] += work[b].queries.size();
      fig.ms[k] += got[b].ms;
      fig.peak_kib[k] = std::max(fig.peak_kib[k], got[b].peak_kib);
      for (std::size_t j = 0; j < which[k].size(); ++j) {
        if (got[b].results[j].answer != Answer::confirmed) continue;
        search.cuts[k][search.pairs[which[k][j]].library] = search.pairs[which[k][j]].definition;
        ++fig.proven[k];
      }
    }
  }
  return search.cuts;
}

}  // namespace kp::prover::smt
