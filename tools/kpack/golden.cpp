#include "golden.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "cases/cases.h"
#include "checker/compare.h"
#include "models/models.h"

namespace kp::kpack {
namespace {

bool nan_open(const catalog::Slot& s) {
  return s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
}

std::string hex(std::uint32_t bits, const catalog::Slot& s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, s.type == catalog::Type::boolean ? "%02X" : "%08X", bits);
  return buf;
}

// Space-separated tokens, a run of equal tokens written once as TOKEN*N.
void write_elements(std::ostream& out, const std::vector<std::uint32_t>& bits,
                    const catalog::Slot& s, bool expected) {
  auto token = [&](std::uint32_t b) {
    return expected && nan_open(s) && checker::is_nan(b) ? std::string("nan") : hex(b, s);
  };
  for (std::size_t i = 0; i < bits.size();) {
    const std::string t = token(bits[i]);
    std::size_t j = i + 1;
    while (j < bits.size() && token(bits[j]) == t) ++j;
    out << ' ' << t;
    if (j - i > 1) out << '*' << (j - i);
    i = j;
  }
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

template <class T>
bool parse_number(std::string_view s, T& value, int base) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void GoldenCase::apply(host::Frame& frame) const {
  for (std::size_t slot = 1; slot <= kernel->arity(); ++slot) {
    const std::vector<std::uint32_t>& v = in[slot - 1];
    for (std::size_t i = 0; i < v.size(); ++i) frame.set(slot, i, v[i]);
  }
}

bool GoldenCase::accepts(std::size_t slot, std::size_t i, std::uint32_t actual) const {
  const std::uint32_t want = out[slot - 1][i];
  if (want == actual) return true;
  return nan_open(kernel->slot(slot)) && checker::is_nan(want) && checker::is_nan(actual);
}

std::optional<GoldenCase::Miss> GoldenCase::check(const host::Frame& frame) const {
  for (std::size_t slot = 1; slot <= kernel->arity(); ++slot) {
    const catalog::Slot& s = kernel->slot(slot);
    for (std::size_t i = 0; i < out[slot - 1].size(); ++i) {
      const std::uint32_t got = frame.get(slot, i);
      if (accepts(slot, i, got)) continue;
      const std::uint32_t want = out[slot - 1][i];
      const bool any = nan_open(s) && checker::is_nan(want);
      return Miss{slot, i, want, got,
                  std::string(s.name) + "[" + std::to_string(i) + "]: expected " +
                      (any ? std::string("any NaN") : checker::describe(want, s.type)) +
                      ", got " + checker::describe(got, s.type)};
    }
  }
  return std::nullopt;
}

std::vector<GoldenCase> read_golden(std::istream& in) {
  std::vector<GoldenCase> cases;
  std::optional<GoldenCase> open;
  std::string text;
  std::size_t line = 0;
  bool header = false;
  auto fail = [&](const std::string& why) {
    throw GoldenError("line " + std::to_string(line) + ": " + why);
  };
  while (std::getline(in, text)) {
    ++line;
    const std::vector<std::string_view> w = split(text);
    if (w.empty() || w[0].front() == '#') continue;
    if (!header) {
      if (w.size() != 2 || w[0] != "kernelpack-golden") fail("not a golden file (no \"kernelpack-golden 1\" line)");
      if (w[1] != std::to_string(kGoldenVersion)) fail("format version " + std::string(w[1]) + " is not 1");
      header = true;
      continue;
    }
    if (w[0] == "case") {
      if (open) fail("\"case\" before the \"end\" of the case on line " + std::to_string(open->line));
      if (w.size() < 2) fail("\"case\" needs a kernel name");
      const catalog::Kernel* k = catalog::find(w[1]);
      if (k == nullptr) fail("unknown kernel " + std::string(w[1]));
      open.emplace();
      open->kernel = k;
      open->line = line;
      const std::size_t at = text.find(w[1]) + w[1].size();
      const std::size_t from = text.find_first_not_of(" \t", at);
      if (from != std::string::npos) open->label = text.substr(from);
      while (!open->label.empty() && open->label.back() == '\r') open->label.pop_back();
      open->in.resize(k->arity());
      open->out.resize(k->arity());
      continue;
    }
    if (!open) fail("\"" + std::string(w[0]) + "\" outside a case");
    const catalog::Kernel& k = *open->kernel;
    if (w[0] == "end") {
      for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
        const catalog::Slot& s = k.slot(slot);
        if (s.read() && open->in[slot - 1].empty()) fail("no \"in " + std::string(s.name) + "\"");
        if (s.written() && open->out[slot - 1].empty()) fail("no \"out " + std::string(s.name) + "\"");
      }
      cases.push_back(std::move(*open));
      open.reset();
      continue;
    }
    const bool is_in = w[0] == "in";
    if (!is_in && w[0] != "out") fail("unknown keyword \"" + std::string(w[0]) + "\"");
    if (w.size() < 2) fail("\"" + std::string(w[0]) + "\" needs a slot name");
    const std::size_t slot = k.find_slot(w[1]);
    if (slot == 0) fail(std::string(k.name) + " has no slot " + std::string(w[1]));
    const catalog::Slot& s = k.slot(slot);
    if (is_in ? !s.read() : !s.written()) {
      fail("slot " + std::string(s.name) + " is " + std::string(catalog::to_string(s.role)) +
           ", not " + (is_in ? "read" : "written"));
    }
    std::vector<std::uint32_t>& v = (is_in ? open->in : open->out)[slot - 1];
    if (!v.empty()) fail("slot " + std::string(s.name) + " given twice");
    const std::uint32_t max = s.type == catalog::Type::boolean ? 0xFFu : 0xFFFFFFFFu;
    for (std::size_t t = 2; t < w.size(); ++t) {
      std::string_view token = w[t];
      std::size_t repeat = 1;
      if (const std::size_t star = token.find('*'); star != std::string_view::npos) {
        if (!parse_number(token.substr(star + 1), repeat, 10) || repeat == 0) {
          fail("bad repeat count in \"" + std::string(token) + "\"");
        }
        token = token.substr(0, star);
      }
      std::uint32_t bits = 0;
      if (token == "nan") {
        if (is_in || !nan_open(s)) fail("\"nan\" is only for outputs whose NaN bits are open");
        bits = checker::kQuietNan;
      } else if (token.size() > 8 || !parse_number(token, bits, 16) || bits > max) {
        fail("bad element \"" + std::string(token) + "\" for " + std::string(catalog::to_string(s.type)) +
             " slot " + std::string(s.name));
      }
      if (v.size() + repeat > s.count) {
        fail("slot " + std::string(s.name) + " holds " + std::to_string(s.count) + " elements, more given");
      }
      v.insert(v.end(), repeat, bits);
    }
    if (v.size() != s.count) {
      fail("slot " + std::string(s.name) + " holds " + std::to_string(s.count) + " elements, " +
           std::to_string(v.size()) + " given");
    }
  }
  if (open) fail("the case on line " + std::to_string(open->line) + " has no \"end\"");
  if (!header) throw GoldenError("empty file: no \"kernelpack-golden 1\" line");
  return cases;
}

std::vector<GoldenCase> read_golden_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw GoldenError("cannot open " + path);
  try {
    return read_golden(in);
  } catch (const GoldenError& e) {
    throw GoldenError(path + ", " + e.what());
  }
}

void write_golden(std::ostream& out, const std::vector<GoldenCase>& cases) {
  out << "# kernelpack golden vectors: inputs and expected outputs as bits.\n"
         "# Format: docs/golden.md. Generated by `kpack golden` from the reference\n"
         "# models and the edge-case tables; do not edit by hand.\n"
         "kernelpack-golden "
      << kGoldenVersion << "\n";
  for (const GoldenCase& c : cases) {
    const catalog::Kernel& k = *c.kernel;
    out << "\ncase " << k.name << ' ' << c.label << '\n';
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (!k.slot(slot).read()) continue;
      out << "in " << k.slot(slot).name;
      write_elements(out, c.in[slot - 1], k.slot(slot), false);
      out << '\n';
    }
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (!k.slot(slot).written()) continue;
      out << "out " << k.slot(slot).name;
      write_elements(out, c.out[slot - 1], k.slot(slot), true);
      out << '\n';
    }
    out << "end\n";
  }
}

namespace {

GoldenCase record(const catalog::Kernel& k, kernel_entry model, const host::Frame& inputs,
                  std::string label) {
  GoldenCase g;
  g.kernel = &k;
  g.label = std::move(label);
  g.in.resize(k.arity());
  g.out.resize(k.arity());
  host::Frame f(k);
  f.copy_inputs_from(inputs);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).read()) {
      for (std::size_t i = 0; i < k.slot(slot).count; ++i) g.in[slot - 1].push_back(inputs.get(slot, i));
    }
  }
  model(f.args().data());
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).written()) {
      for (std::size_t i = 0; i < k.slot(slot).count; ++i) g.out[slot - 1].push_back(f.get(slot, i));
    }
  }
  return g;
}

}  // namespace

std::vector<GoldenCase> generate_golden(const GenerateOptions& options) {
  std::vector<GoldenCase> out;
  constexpr double kSpecialRates[] = {0.0, 0.05, 0.3, 1.0};
  std::size_t index = 0;
  for (const catalog::Kernel& k : catalog::kernels()) {
    ++index;
    const kernel_entry model = models::find(k.name);
    if (model == nullptr) continue;
    for (const cases::Case& c : cases::for_kernel(k.name)) {
      host::Frame inputs(k);
      c.apply(inputs);
      out.push_back(record(k, model, inputs, "case: " + c.what));
    }
    std::size_t words = 0;
    for (const catalog::Slot& s : k.slots) words += s.read() ? s.count : 0;
    std::size_t trials = words == 0 ? options.min_trials : options.input_budget / words;
    trials = std::clamp(trials, options.min_trials, options.max_trials);
    if (words == 0) trials = std::min<std::size_t>(trials, 1);  // no inputs: one call says it all
    checker::Rng rng(options.seed * 1000003u + index);
    for (std::size_t t = 0; t < trials; ++t) {
      const double rate = kSpecialRates[t % std::size(kSpecialRates)];
      host::Frame inputs(k);
      checker::fill_random(inputs, rng, rate);
      char label[64];
      std::snprintf(label, sizeof label, "random %zu special %g", t + 1, rate);
      out.push_back(record(k, model, inputs, label));
    }
  }
  return out;
}

}  // namespace kp::kpack
