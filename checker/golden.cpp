#include "golden.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "cases/cases.h"
#include "checker/compare.h"
#include "elf/file.h"
#include "models/models.h"
#include "values.h"

namespace kp::checker {
namespace {

std::string hex(std::uint32_t bits, const catalog::Slot& s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, s.type == catalog::Type::boolean ? "%02X" : "%08X", bits);
  return buf;
}

// Space-separated tokens, a run of equal tokens written once as TOKEN*N.
void write_elements(std::ostream& out, const std::vector<std::uint32_t>& bits, const catalog::Slot& s,
                    bool expected) {
  auto token = [&](std::uint32_t b) {
    return expected && bits::nan_open(s) && bits::is_nan(b) ? std::string("nan") : hex(b, s);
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
  return bits::accepts(kernel->slot(slot), out[slot - 1][i], actual);
}

std::optional<bits::Mismatch> GoldenCase::miss(const host::Frame& frame) const {
  for (std::size_t slot = 1; slot <= kernel->arity(); ++slot) {
    for (std::size_t i = 0; i < out[slot - 1].size(); ++i) {
      if (auto m = bits::compare(*kernel, slot, i, out[slot - 1][i], frame.get(slot, i))) return m;
    }
  }
  return std::nullopt;
}

namespace {

// Reads a golden file line by line. Each step is one kind of line; every
// refusal names its line, and the limits of golden.h bound what any file
// can make it hold.
class Reader {
 public:
  std::vector<GoldenCase> read(std::string_view text);

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw GoldenError("line " + std::to_string(line_) + ": " + why);
  }
  void check_bytes(std::string_view text) const;
  void header(const std::vector<std::string_view>& w);
  void begin_case(const std::vector<std::string_view>& w, std::string_view text);
  void end_case();
  void elements(const std::vector<std::string_view>& w);
  std::uint32_t element(std::string_view token, const catalog::Slot& s, bool is_in) const;

  std::vector<GoldenCase> cases_;
  std::optional<GoldenCase> open_;
  std::size_t line_ = 0;
  std::size_t elements_ = 0;  // in every case read so far
  bool header_ = false;
};

std::vector<GoldenCase> Reader::read(std::string_view text) {
  if (text.size() > kGoldenMaxFileBytes) {
    throw GoldenError("larger than " + std::to_string(kGoldenMaxFileBytes) + " bytes");
  }
  bool any = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view l = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_;
    if (l.size() > kGoldenMaxLineBytes) {
      fail("longer than " + std::to_string(kGoldenMaxLineBytes) + " bytes");
    }
    check_bytes(l);
    const std::vector<std::string_view> w = split(l);
    if (w.empty() || w[0].front() == '#') continue;
    any = true;
    if (!header_) {
      header(w);
    } else if (w[0] == "case") {
      begin_case(w, l);
    } else if (!open_) {
      fail("\"" + excerpt(w[0]) + "\" outside a case");
    } else if (w[0] == "end") {
      end_case();
    } else {
      elements(w);
    }
  }
  if (open_) fail("the case on line " + std::to_string(open_->line) + " has no \"end\"");
  // A file with nothing in it holds no vectors; one with something must
  // begin with its format line.
  if (!any) return {};
  return std::move(cases_);
}

// Text only: a control character (NUL, escape, ...) has no place in the
// format, and a label is later printed to a terminal.
void Reader::check_bytes(std::string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      fail(std::string("control character ") + hex + " at column " + std::to_string(i + 1));
    }
  }
}

void Reader::header(const std::vector<std::string_view>& w) {
  if (w.size() != 2 || w[0] != "kernelpack-golden") {
    fail("not a golden file (no \"kernelpack-golden 1\" line)");
  }
  if (w[1] != std::to_string(kGoldenVersion)) {
    fail("format version " + excerpt(w[1]) + " is not " + std::to_string(kGoldenVersion));
  }
  header_ = true;
}

void Reader::begin_case(const std::vector<std::string_view>& w, std::string_view text) {
  if (open_) fail("\"case\" before the \"end\" of the case on line " + std::to_string(open_->line));
  if (w.size() < 2) fail("\"case\" needs a kernel name");
  const catalog::Kernel* k = catalog::find(w[1]);
  if (k == nullptr) fail("unknown kernel " + excerpt(w[1]));
  if (cases_.size() == kGoldenMaxCases) fail("more than " + std::to_string(kGoldenMaxCases) + " cases");
  open_.emplace();
  open_->kernel = k;
  open_->line = line_;
  // The label: the rest of the line after the kernel's name.
  std::string_view label = text.substr(static_cast<std::size_t>(w[1].data() + w[1].size() - text.data()));
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\r')) {
    label.remove_suffix(1);
  }
  open_->label = label;
  open_->in.resize(k->arity());
  open_->out.resize(k->arity());
}

void Reader::end_case() {
  const catalog::Kernel& k = *open_->kernel;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (s.read() && open_->in[slot - 1].empty()) fail("no \"in " + std::string(s.name) + "\"");
    if (s.written() && open_->out[slot - 1].empty()) fail("no \"out " + std::string(s.name) + "\"");
  }
  cases_.push_back(std::move(*open_));
  open_.reset();
}

// "in SLOT ELEMENTS" or "out SLOT ELEMENTS": exactly the slot's count, with
// repeats checked against what is left before they are expanded.
void Reader::elements(const std::vector<std::string_view>& w) {
  const catalog::Kernel& k = *open_->kernel;
  const bool is_in = w[0] == "in";
  if (!is_in && w[0] != "out") fail("unknown keyword \"" + excerpt(w[0]) + "\"");
  if (w.size() < 2) fail("\"" + std::string(w[0]) + "\" needs a slot name");
  const std::size_t slot = k.find_slot(w[1]);
  if (slot == 0) fail(std::string(k.name) + " has no slot " + excerpt(w[1]));
  const catalog::Slot& s = k.slot(slot);
  if (is_in ? !s.read() : !s.written()) {
    fail("slot " + std::string(s.name) + " is " + std::string(catalog::to_string(s.role)) + ", not " +
         (is_in ? "read" : "written"));
  }
  std::vector<std::uint32_t>& v = (is_in ? open_->in : open_->out)[slot - 1];
  if (!v.empty()) fail("slot " + std::string(s.name) + " given twice");
  if (s.count > kGoldenMaxElements - elements_) {
    fail("more than " + std::to_string(kGoldenMaxElements) + " elements in the file");
  }
  for (std::size_t t = 2; t < w.size(); ++t) {
    std::string_view token = w[t];
    std::size_t repeat = 1;
    if (const std::size_t star = token.find('*'); star != std::string_view::npos) {
      if (!parse_number(token.substr(star + 1), repeat, 10) || repeat == 0) {
        fail("bad repeat count in \"" + excerpt(token) + "\"");
      }
      token = token.substr(0, star);
    }
    const std::uint32_t bits = element(token, s, is_in);
    if (repeat > s.count - v.size()) {
      fail("slot " + std::string(s.name) + " holds " + std::to_string(s.count) + " elements, more given");
    }
    v.insert(v.end(), repeat, bits);
  }
  if (v.size() != s.count) {
    fail("slot " + std::string(s.name) + " holds " + std::to_string(s.count) + " elements, " +
         std::to_string(v.size()) + " given");
  }
  elements_ += v.size();
}

// One element, typed by its slot: exactly 8 hex digits for a 4-byte
// element, 2 for a bool (and 00 or 01 where a kernel writes it); "nan" only
// where an output's NaN bits are open.
std::uint32_t Reader::element(std::string_view token, const catalog::Slot& s, bool is_in) const {
  if (token == "nan") {
    if (is_in || !bits::nan_open(s)) fail("\"nan\" is only for outputs whose NaN bits are open");
    return bits::kQuietNan;
  }
  const bool is_bool = s.type == catalog::Type::boolean;
  const std::size_t digits = is_bool ? 2 : 8;
  std::uint32_t bits = 0;
  const bool hex = token.size() == digits && std::all_of(token.begin(), token.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c));
                   });
  if (!hex || !parse_number(token, bits, 16)) {
    fail("bad element \"" + excerpt(token) + "\" for " + std::string(catalog::to_string(s.type)) + " slot " +
         std::string(s.name) + " (" + std::to_string(digits) + " hex digits)");
  }
  if (is_bool && !is_in && bits > 1) {
    fail("bad element \"" + excerpt(token) + "\" for bool output " + std::string(s.name) +
         " (a kernel writes 00 or 01)");
  }
  return bits;
}

}  // namespace

std::vector<GoldenCase> read_golden(std::string_view text) { return Reader().read(text); }

std::vector<GoldenCase> read_golden_file(const std::string& path) {
  std::string why;
  const std::optional<std::vector<std::uint8_t>> bytes =
      elf::read_regular_file(path, kGoldenMaxFileBytes, &why);
  const std::string name = path_excerpt(path);
  if (!bytes) {
    if (why == "is empty") return {};  // no vectors; each kernel then fails for want of them
    throw GoldenError(name + " " + why);
  }
  try {
    return read_golden(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const GoldenError& e) {
    throw GoldenError(name + ", " + e.what());
  }
}

std::optional<std::string> golden_gap(const std::vector<GoldenCase>& cases, const catalog::Kernel& kernel) {
  for (const GoldenCase& c : cases) {
    if (c.kernel == &kernel) return std::nullopt;
  }
  return "no golden vectors for " + std::string(kernel.name);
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

std::uint64_t kernel_seed(std::uint64_t seed, const catalog::Kernel& k) {
  const std::size_t index = static_cast<std::size_t>(&k - catalog::kernels().data()) + 1;
  return seed * 1000003u + index;
}

std::vector<GoldenCase> generate_golden(const GenerateOptions& options) {
  std::vector<GoldenCase> out;
  constexpr double kSpecialRates[] = {0.0, 0.05, 0.3, 1.0};
  for (const catalog::Kernel& k : catalog::kernels()) {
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
    bits::Rng rng(kernel_seed(options.seed, k));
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

}  // namespace kp::checker
