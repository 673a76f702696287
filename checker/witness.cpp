/*
 * Runs the reference model and the library on the same inputs and compares one output element. The
 * model is looked up and the library audited first, so a refusal by either returns before the
 * kernel is called. `called` is set only after the child has ended cleanly; until then `failure`
 * holds the reason and the other results keep their defaults.
 */
#include "witness.h"

#include "batch.h"
#include "contract.h"
#include "host/frame.h"
#include "models/models.h"

namespace kp::checker {

Replayed replay_witness(const std::filesystem::path& dir, const catalog::Kernel& k,
                        const std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>& inputs,
                        std::uint32_t slot, std::uint32_t element, const TimeLimit& limit) {
  Replayed out;
  const kernel_entry model = models::find(k.name);
  if (model == nullptr) {
    out.failure = "no reference model for " + std::string(k.name);
    return out;
  }
  const Audited lib = audit_library(dir, k, limit);
  if (const std::optional<std::string> refused = lib.refusal()) {
    out.failure = "cannot load the library: " + *refused;
    return out;
  }
  host::Frame frame(k), want(k);
  for (const auto& [at, bits] : inputs) {
    // The arity test comes before k.slot(), which is then given only numbers from 1 to the arity.
    // Entries that name no element of a read slot are dropped.
    if (at.first >= 1 && at.first <= k.arity() && k.slot(at.first).read() &&
        at.second < k.slot(at.first).count)
      frame.set(at.first, at.second, static_cast<std::uint32_t>(bits));
  }
  want.copy_inputs_from(frame);
  model(want.args().data());
  CallBatch batch(k, 1);
  bits::Rng around(0x6B707774u);
  batch.set(0, frame, CallSetup{}, around);
  ChildEnd end = batch.run(lib.sealed, limit);
  if (!end.clean() || batch.done() != 1) {
    if (end.how == ChildEnd::How::exited && end.step.empty()) end.step = "calling";
    out.failure = end.describe(limit);
    return out;
  }
  batch.after(0, frame);
  out.called = true;
  out.status = batch.status(0);
  out.library = frame.get(slot, element);
  out.model = want.get(slot, element);
  const catalog::Slot& s = k.slot(slot);
  // Where NaN bits are open, two NaNs agree whatever their bits: 0x7FC00000 and 0xFFC00001 do not
  // differ, but 0x7F800000 (infinity) and 0x7FC00000 do.
  const bool open = s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
  auto nan = [](std::uint32_t v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu) != 0; };
  out.differs = out.library != out.model && !(open && nan(out.library) && nan(out.model));
  return out;
}

}  // namespace kp::checker
