/*
 * Turns the text given for a kernel's inputs into 32-bit patterns and writes them into a call
 * frame. The work has two steps: parse_assignment checks one SLOT=VALUES text against the kernel
 * and returns an Assignment that is a list, a fill or a random seed, and apply_assignments later
 * writes a series of these into a frame. The readers for each element type return raw bits rather
 * than numbers, so signed zeros and NaN payloads keep their exact form. Text that cannot be read
 * ends in a ValueError that quotes it.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "checker/bits.h"

namespace kp::kpack {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Succeeds only if the number uses up all of `s`: "12x" fails although from_chars reads the 12, so
// `value` may have changed even when this returns false. from_chars skips no spaces and takes no
// leading '+', so callers strip the plus themselves.
template <class T>
bool whole(std::string_view s, T& value, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// "0x" then 1 to `digits` hex digits.
bool bit_pattern(std::string_view s, std::uint32_t& bits, int digits) {
  if (!starts_with(s, "0x") && !starts_with(s, "0X")) return false;
  s.remove_prefix(2);
  // Leading zeros count towards `digits`, so nine digits fail a limit of 8 whatever their value. A
  // bare "0x" fails in whole, which refuses empty text.
  return s.size() <= static_cast<std::size_t>(digits) && whole(s, bits, 16);
}

// Tries a bit pattern first, then takes off one sign and reads the rest as inf, a NaN or a
// decimal. A sign before a bit pattern is refused: "-0x1" reaches the decimal reader, which stops
// at the x.
std::uint32_t parse_float(std::string_view text) {
  std::uint32_t bits = 0;
  if (bit_pattern(text, bits, 8)) return bits;
  std::string_view s = text;
  std::uint32_t sign = 0;
  if (starts_with(s, "-")) {
    sign = 0x80000000u;
    s.remove_prefix(1);
  } else if (starts_with(s, "+")) {
    s.remove_prefix(1);
  }
  if (s == "inf" || s == "infinity") return sign | checker::kInf;
  if (s == "nan") return sign | checker::kQuietNan;
  for (bool quiet : {true, false}) {
    const std::string_view prefix = quiet ? "nan:" : "snan:";
    if (!starts_with(s, prefix)) continue;
    std::string_view p = s.substr(prefix.size());
    std::uint32_t payload = 0;
    const bool ok = bit_pattern(p, payload, 6) || whole(p, payload);
    // The payload has 22 bits, everything below the quiet bit 0x00400000. "nan:1" gives
    // 0x7FC00001, "snan:1" 0x7F800001 and "-nan:5" 0xFFC00005.
    if (!ok || payload > 0x003FFFFFu) {
      throw ValueError("NaN payload " + quoted(p) + " in " + quoted(text) +
                       " is not a number from 0 to 0x3FFFFF");
    }
    // With the quiet bit clear and no payload the bits would be 0x7F800000, which is infinity and
    // not a NaN.
    if (!quiet && payload == 0) {
      throw ValueError("a signalling NaN needs a non-zero payload: " + quoted(text));
    }
    return sign | 0x7F800000u | (quiet ? 0x00400000u : 0u) | payload;
  }
  // A decimal, rounded to nearest float32 once.
  float value = 0;
  // from_chars would itself accept a minus or a spelling such as "INF", so the first character is
  // checked here; this is what refuses "--1".
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    throw ValueError("cannot read " + quoted(text) + " as a float32");
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw ValueError("cannot read " + quoted(text) + " as a float32");
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it overflows or underflows.
    throw ValueError(quoted(text) + " is out of float32 range; write inf or a bit pattern");
  }
  // The sign is added as a bit, so "-0" gives 0x80000000 and "-1.5" gives 0xBFC00000.
  return sign | (checker::bits_of(value) & 0x7FFFFFFFu);
}

std::uint32_t parse_int(std::string_view text) {
  std::uint32_t bits = 0;
  if (bit_pattern(text, bits, 8)) return bits;
  std::int32_t value = 0;
  std::string_view s = starts_with(text, "+") ? text.substr(1) : text;
  if (!whole(s, value)) {
    std::int64_t wide = 0;
    // The wider read only chooses the message: 2147483648 is a number but out of range, while
    // "12x" is not a number at all.
    if (whole(s, wide)) throw ValueError(quoted(text) + " is out of int32 range");
    throw ValueError("cannot read " + quoted(text) + " as an int32");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t parse_bool(std::string_view text) {
  std::uint32_t bits = 0;
  if (text == "0" || text == "false") return 0;
  if (text == "1" || text == "true") return 1;
  // Any byte is kept as given, so 0x02 stays 2 and is not turned into 1.
  if (bit_pattern(text, bits, 2)) return bits;
  throw ValueError("cannot read " + quoted(text) + " as a bool (0, 1, true, false or 0x00..0xFF)");
}

// Keeps empty parts: "1,,2" gives three and "" gives one, which lets the caller report a missing
// value. The parts are views into the text of `s` and must not outlive it.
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

std::uint32_t parse_value(std::string_view text, catalog::Type type) {
  switch (type) {
    case catalog::Type::boolean: return parse_bool(text);
    case catalog::Type::i32: return parse_int(text);
    case catalog::Type::f32:
    // A word is read with float32 syntax, so "1" means 0x3F800000; the integer 1 has to be written
    // 0x1.
    case catalog::Type::word: return parse_float(text);
  }
  throw ValueError("unknown element type");
}

// Splits at the first '=' only, so VALUES may itself begin with "all=". Slots are numbered from 1,
// which leaves 0 free to mean every input.
Assignment parse_assignment(const catalog::Kernel& k, std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    throw ValueError("expected SLOT=VALUES, got " + quoted(text));
  }
  const std::string_view name = text.substr(0, eq);
  const std::string_view values = text.substr(eq + 1);
  Assignment a;
  if (name == "all") {
    a.slot = 0;
  } else if (std::size_t number = 0; whole(name, number)) {
    if (number < 1 || number > k.arity()) {
      throw ValueError(std::string(k.name) + " has slots 1 to " + std::to_string(k.arity()) +
                       ", not " + quoted(name));
    }
    a.slot = number;
  } else {
    a.slot = k.find_slot(name);
    if (a.slot == 0) {
      throw ValueError(std::string(k.name) + " has no slot " + quoted(name) + " (its slots: " +
                       slot_names(k) + ")");
    }
  }
  if (a.slot != 0 && !k.slot(a.slot).read()) {
    throw ValueError("slot " + std::string(k.slot(a.slot).name) + " is an output of " +
                     std::string(k.name) + "; only inputs take values");
  }
  // parse_for_all reads types[0], so "all" needs at least one input.
  if (a.slot == 0 && std::none_of(k.slots.begin(), k.slots.end(),
                                  [](const catalog::Slot& s) { return s.read(); })) {
    throw ValueError(std::string(k.name) + " has no inputs");
  }
  if (values.empty()) throw ValueError("no value given in " + quoted(text));

  if (starts_with(values, "rand:")) {
    a.kind = Assignment::Kind::random;
    const std::string_view seed = values.substr(5);
    const bool hex = starts_with(seed, "0x") || starts_with(seed, "0X");
    // A hex seed has at most 18 characters, "0x" and 16 digits.
    if (!(hex ? seed.size() <= 18 && whole(seed.substr(2), a.seed, 16) : whole(seed, a.seed))) {
      throw ValueError("bad seed " + quoted(seed) + " in " + quoted(text));
    }
    return a;
  }
  // The element type that values are read as: the slot's, or for "all" the
  // type of each read slot, which must then agree.
  std::vector<catalog::Type> types;
  if (a.slot != 0) {
    types.push_back(k.slot(a.slot).type);
  } else {
    for (const catalog::Slot& s : k.slots) {
      if (s.read()) types.push_back(s.type);
    }
  }
  // One text must give the same bits in every type concerned: "0" suits both f32 and i32, but "1"
  // is 0x3F800000 in one and 1 in the other, so it is refused.
  auto parse_for_all = [&](std::string_view v) {
    const std::uint32_t bits = parse_value(v, types[0]);
    for (catalog::Type t : types) {
      if (parse_value(v, t) != bits) {
        throw ValueError(quoted(v) + " means different bits in " + std::string(k.name) +
                         "'s inputs of different types; set each slot by name");
      }
    }
    return bits;
  };
  if (starts_with(values, "all=")) {
    a.kind = Assignment::Kind::fill;
    a.values.push_back(parse_for_all(values.substr(4)));
    return a;
  }
  if (a.slot == 0) {
    // "all=1.5": every element of every input.
    a.kind = Assignment::Kind::fill;
    a.values.push_back(parse_for_all(values));
    return a;
  }
  const catalog::Slot& s = k.slot(a.slot);
  // "1.5*3,2" becomes 1.5, 1.5, 1.5, 2. A list shorter than the slot is accepted.
  for (std::string_view item : split(values, ',')) {
    std::size_t repeat = 1;
    if (const std::size_t star = item.find('*'); star != std::string_view::npos) {
      if (!whole(item.substr(star + 1), repeat) || repeat == 0) {
        throw ValueError("bad repeat count in " + quoted(item));
      }
      item = item.substr(0, star);
    }
    if (item.empty()) throw ValueError("empty value in " + quoted(text));
    std::uint32_t bits = 0;
    try {
      bits = parse_value(item, s.type);
    } catch (const ValueError& e) {
      // Reading a value knows nothing of slots, so the error is thrown again with the slot and
      // kernel named.
      throw ValueError("slot " + std::string(s.name) + " of " + std::string(k.name) + ": " + e.what());
    }
    if (a.values.size() + repeat > s.count) {
      throw ValueError("slot " + std::string(s.name) + " of " + std::string(k.name) + " holds " +
                       std::to_string(s.count) + (s.count == 1 ? " element" : " elements") +
                       ", more values given");
    }
    a.values.insert(a.values.end(), repeat, bits);
  }
  return a;
}

// Assignments take effect in order and later ones overwrite earlier ones, so "all=0" followed by
// one slot's values leaves the other inputs zero. They must have been parsed for this frame's
// kernel, as slot numbers and list lengths are not checked again here.
void apply_assignments(host::Frame& frame, const std::vector<Assignment>& assignments) {
  const catalog::Kernel& k = frame.kernel();
  for (const Assignment& a : assignments) {
    // One generator per assignment runs on through its slots: under "all=rand:7" the second input
    // continues where the first stopped, and so differs from that slot set alone with rand:7.
    checker::Rng rng(a.seed);
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      if (!s.read() || (a.slot != 0 && a.slot != slot)) continue;
      switch (a.kind) {
        case Assignment::Kind::list:
          // Elements past the end of the list keep what the frame already held.
          for (std::size_t i = 0; i < a.values.size(); ++i) frame.set(slot, i, a.values[i]);
          break;
        case Assignment::Kind::fill:
          frame.fill(slot, a.values[0]);
          break;
        case Assignment::Kind::random:
          for (std::size_t i = 0; i < s.count; ++i) frame.set(slot, i, checker::random_bits(s.type, rng));
          break;
      }
    }
  }
}

}  // namespace kp::kpack
