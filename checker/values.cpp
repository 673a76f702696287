/*
 * Turns command-line text into raw 32-bit element patterns and writes them into a kernel's input
 * slots. The work has two halves: parse_assignment resolves the slot, picks the kind of assignment
 * from the shape of the text after the '=', and makes the range and count checks, reporting bad
 * text as a ValueError. apply_assignments then writes the results into a frame and checks nothing
 * again, so it relies on assignments that came from the parser for the same kernel. Slot numbers
 * start at 1 throughout, which leaves 0 free to mean every slot the kernel reads.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "bits/bits.h"

namespace kp::checker {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Succeeds only when the number takes up the whole text, so "12x" and " 12" both fail. A value too
// large for T fails too, which lets callers use the type itself as the range check.
template <class T>
bool whole(std::string_view s, T& value, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string quoted(std::string_view s) { return "'" + excerpt(s) + "'"; }

// "0x" then 1 to `digits` hex digits.
bool bit_pattern(std::string_view s, std::uint32_t& bits, int digits) {
  if (!starts_with(s, "0x") && !starts_with(s, "0X")) return false;
  s.remove_prefix(2);
  // The digit limit is checked after the prefix is gone, and a bare "0x" fails in whole as empty
  // text.
  return s.size() <= static_cast<std::size_t>(digits) && whole(s, bits, 16);
}

std::uint32_t parse_float(std::string_view text) {
  std::uint32_t bits = 0;
  // Bit patterns are tried before the sign is split off, so they carry their own sign bit and
  // "-0x3F800000" is refused further down.
  if (bit_pattern(text, bits, 8)) return bits;
  std::string_view s = text;
  std::uint32_t sign = 0;
  if (starts_with(s, "-")) {
    sign = 0x80000000u;
    s.remove_prefix(1);
  } else if (starts_with(s, "+")) {
    s.remove_prefix(1);
  }
  if (s == "inf" || s == "infinity") return sign | bits::kInf;
  if (s == "nan") return sign | bits::kQuietNan;
  for (bool quiet : {true, false}) {
    const std::string_view prefix = quiet ? "nan:" : "snan:";
    if (!starts_with(s, prefix)) continue;
    std::string_view p = s.substr(prefix.size());
    std::uint32_t payload = 0;
    const bool ok = bit_pattern(p, payload, 6) || whole(p, payload);
    // Six hex digits can reach 0xFFFFFF, so the digit limit alone would let a payload spill into
    // the quiet bit and the exponent.
    if (!ok || payload > 0x003FFFFFu) {
      throw ValueError("NaN payload " + quoted(p) + " in " + quoted(text) +
                       " is not a number from 0 to 0x3FFFFF");
    }
    // With the quiet bit clear and no payload the mantissa would be zero, and those are the bits
    // of infinity, not of a NaN.
    if (!quiet && payload == 0) {
      throw ValueError("a signalling NaN needs a non-zero payload: " + quoted(text));
    }
    // Sign, exponent, quiet bit and payload occupy separate bits: "nan:5" gives 0x7FC00005 and
    // "-snan:1" gives 0xFF800001.
    return sign | 0x7F800000u | (quiet ? 0x00400000u : 0u) | payload;
  }
  // A decimal, rounded to nearest float32 once.
  float value = 0;
  // One sign has already been removed, so a second one, as in "+-1", must stop here. So must
  // spellings such as "INF" that from_chars would accept by itself.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    throw ValueError("cannot read " + quoted(text) + " as a float32");
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // An out-of-range result passes this test so that it gets its own message below.
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw ValueError("cannot read " + quoted(text) + " as a float32");
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it overflows or underflows.
    throw ValueError(quoted(text) + " is out of float32 range; write inf or a bit pattern");
  }
  // The sign is put back as a bit rather than by negating, so "-0" keeps it and gives 0x80000000.
  return sign | (bits::bits_of(value) & 0x7FFFFFFFu);
}

std::uint32_t parse_int(std::string_view text) {
  std::uint32_t bits = 0;
  if (bit_pattern(text, bits, 8)) return bits;
  std::int32_t value = 0;
  // One sign at most: from_chars takes a '-', and a '+' is dropped here.
  std::string_view s = starts_with(text, "+") ? text.substr(1) : text;
  // Without this check, dropping the '+' from "+-5" would leave a valid "-5".
  if (starts_with(text, "+") && starts_with(s, "-")) {
    throw ValueError("cannot read " + quoted(text) + " as an int32");
  }
  if (!whole(s, value)) {
    // The second, wider parse only chooses the message: "3000000000" is a number that does not
    // fit, while "abc" is not a number.
    std::int64_t wide = 0;
    if (whole(s, wide)) throw ValueError(quoted(text) + " is out of int32 range");
    throw ValueError("cannot read " + quoted(text) + " as an int32");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t parse_bool(std::string_view text) {
  std::uint32_t bits = 0;
  if (text == "0" || text == "false") return 0;
  if (text == "1" || text == "true") return 1;
  // A byte other than 0 or 1 is kept as written, so "0x02" gives 2 and is not normalised to true.
  if (bit_pattern(text, bits, 2)) return bits;
  throw ValueError("cannot read " + quoted(text) + " as a bool (0, 1, true, false or 0x00..0xFF)");
}

// Empty parts are kept, so "1,,2" gives three and empty text gives one. The parts are views into
// `s` and must not outlive its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string slot_names(const catalog::Kernel& k) {
  std::string names;
  for (const catalog::Slot& s : k.slots) names += (names.empty() ? "" : ", ") + std::string(s.name);
  return names;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max) {
  const std::size_t keep = std::min(text.size(), max);
  std::string out(text.substr(0, keep));
  if (keep < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string count(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string path_excerpt(std::string_view path) { return path.empty() ? "''" : excerpt(path, 160); }

std::uint32_t parse_value(std::string_view text, catalog::Type type) {
  switch (type) {
    case catalog::Type::boolean: return parse_bool(text);
    case catalog::Type::i32: return parse_int(text);
    case catalog::Type::f32:
    case catalog::Type::word: return parse_float(text);
  }
  throw ValueError("unknown element type");
}

namespace {

// SLOT of SLOT=VALUES: a name, a number from 1, or "all" (0), and only a slot
// that the kernel reads.
std::size_t parse_slot(const catalog::Kernel& k, std::string_view name) {
  std::size_t slot = 0;
  if (name == "all") {
    // parse_fill depends on this refusal: it needs at least one read slot to have a value to
    // return.
    if (std::none_of(k.slots.begin(), k.slots.end(), [](const catalog::Slot& s) { return s.read(); })) {
      throw ValueError(std::string(k.name) + " has no inputs");
    }
    return 0;
  }
  // Numbers are tried before names, and 0 is refused here because it is the internal mark for
  // "all".
  if (std::size_t number = 0; whole(name, number)) {
    if (number < 1 || number > k.arity()) {
      throw ValueError(std::string(k.name) + " has slots 1 to " + std::to_string(k.arity()) + ", not " +
                       quoted(name));
    }
    slot = number;
  } else {
    slot = k.find_slot(name);
    if (slot == 0) {
      throw ValueError(std::string(k.name) + " has no slot " + quoted(name) +
                       " (its slots: " + slot_names(k) + ")");
    }
  }
  if (!k.slot(slot).read()) {
    throw ValueError("slot " + std::string(k.slot(slot).name) + " is an output of " + std::string(k.name) +
                     "; only inputs take values");
  }
  return slot;
}

// SEED of rand:SEED, decimal or 0x hex, 64 bits.
std::uint64_t parse_seed(std::string_view seed, std::string_view text) {
  std::uint64_t value = 0;
  const bool hex = starts_with(seed, "0x") || starts_with(seed, "0X");
  // Eighteen characters are "0x" and 16 digits, the full 64 bits. A decimal seed that overflows
  // fails in whole.
  if (!(hex ? seed.size() <= 18 && whole(seed.substr(2), value, 16) : whole(seed, value))) {
    throw ValueError("bad seed " + quoted(seed) + " in " + quoted(text));
  }
  return value;
}

// One value for every element of `slot`, or with slot 0 of every read slot,
// whose types must then agree on its bits.
std::uint32_t parse_fill(const catalog::Kernel& k, std::size_t slot, std::string_view v) {
  if (slot != 0) return parse_value(v, k.slot(slot).type);
  std::optional<std::uint32_t> bits;
  for (const catalog::Slot& s : k.slots) {
    if (!s.read()) continue;
    const std::uint32_t here = parse_value(v, s.type);
    // With a float32 and an int32 input, "1" is 0x3F800000 in one and 1 in the other, so it is
    // refused, while "0" is the same bits in both.
    if (bits && *bits != here) {
      throw ValueError(quoted(v) + " means different bits in " + std::string(k.name) +
                       "'s inputs of different types; set each slot by name");
    }
    bits = here;
  }
  // Holds a value because parse_slot returns 0 only for a kernel with a read slot.
  return *bits;
}

// V,V,... with V*N for N equal values, into a slot of `count` elements.
// Counts are checked before they add up, so no repeat can wrap.
std::vector<std::uint32_t> parse_list(const catalog::Kernel& k, const catalog::Slot& s,
                                      std::string_view values, std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::string_view item : split(values, ',')) {
    std::size_t repeat = 1;
    if (const std::size_t star = item.find('*'); star != std::string_view::npos) {
      // The text after the first '*' must be one whole number, so "1.5*3" is three values and
      // "1*2*3" is an error.
      if (!whole(item.substr(star + 1), repeat) || repeat == 0) {
        throw ValueError("bad repeat count in " + quoted(item));
      }
      item = item.substr(0, star);
    }
    // Catches a trailing comma and a repeat without a value, such as "*3".
    if (item.empty()) throw ValueError("empty value in " + quoted(text));
    std::uint32_t bits = 0;
    try {
      bits = parse_value(item, s.type);
    } catch (const ValueError& e) {
      throw ValueError("slot " + std::string(s.name) + " of " + std::string(k.name) + ": " + e.what());
    }
    // `out` never exceeds the slot's count, so the subtraction cannot wrap, whereas adding a huge
    // repeat to the size could. With 4 elements and 3 already given, a repeat of 2 is more than
    // the 1 left and is refused.
    if (repeat > s.count - out.size()) {
      throw ValueError("slot " + std::string(s.name) + " of " + std::string(k.name) + " holds " +
                       std::to_string(s.count) + (s.count == 1 ? " element" : " elements") +
                       ", more values given");
    }
    out.insert(out.end(), repeat, bits);
  }
  return out;
}

}  // namespace

Assignment parse_assignment(const catalog::Kernel& k, std::string_view text) {
  // Only the first '=' separates slot from values, so in "x=all=2" the values are "all=2".
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    throw ValueError("expected SLOT=VALUES, got " + quoted(text));
  }
  const std::string_view values = text.substr(eq + 1);
  Assignment a;
  a.slot = parse_slot(k, text.substr(0, eq));
  if (values.empty()) throw ValueError("no value given in " + quoted(text));
  if (starts_with(values, "rand:")) {
    a.kind = Assignment::Kind::random;
    a.seed = parse_seed(values.substr(5), text);
  } else if (starts_with(values, "all=")) {
    a.kind = Assignment::Kind::fill;
    a.values.push_back(parse_fill(k, a.slot, values.substr(4)));
  } else if (a.slot == 0) {
    // "all=1.5": every element of every input.
    a.kind = Assignment::Kind::fill;
    // This takes a single value, so a list such as "all=1,2" fails to parse.
    a.values.push_back(parse_fill(k, 0, values));
  } else {
    a.kind = Assignment::Kind::list;
    a.values = parse_list(k, k.slot(a.slot), values, text);
  }
  return a;
}

// Later assignments overwrite earlier ones where they overlap, so a fill followed by a list
// changes just the leading elements.
void apply_assignments(host::Frame& frame, const std::vector<Assignment>& assignments) {
  const catalog::Kernel& k = frame.kernel();
  for (const Assignment& a : assignments) {
    // Each assignment starts its own generator, so its random values do not depend on the
    // assignments before it. With slot 0 the one stream runs on from slot to slot, so the slot and
    // element order decides what a seed produces.
    bits::Rng rng(a.seed);
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      if (!s.read() || (a.slot != 0 && a.slot != slot)) continue;
      switch (a.kind) {
        case Assignment::Kind::list:
          // Elements past the end of the list are left untouched.
          for (std::size_t i = 0; i < a.values.size(); ++i) frame.set(slot, i, a.values[i]);
          break;
        case Assignment::Kind::fill: frame.fill(slot, a.values[0]); break;
        case Assignment::Kind::random:
          for (std::size_t i = 0; i < s.count; ++i) frame.set(slot, i, bits::random_bits(s.type, rng));
          break;
      }
    }
  }
}

}  // namespace kp::checker
